// Pieces the export and the import share.
#pragma once

#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "google_app/google_service_137.h"
#include "google_app/logic_google_137.h"

namespace picori::detail {

inline std::unique_ptr<GoogleService> make_service(const ServiceFactory& factory) {
    if (factory) return factory();
    return std::make_unique<GoogleService>();
}

// What an unexpected failure leaves on standard error: where it happened and its own text.
inline void print_trace(const char* where, const std::exception& e) {
    std::cerr << "Traceback: " << where << " failed\n" << e.what() << std::endl;
}

// The first calendar whose name equals `name` exactly; a null JSON when there is none.
inline Json find_calendar(const std::vector<Json>& calendars, const std::string& name) {
    for (const auto& c : calendars)
        if (c.is_object() && c.contains("summary") && json_text(c, "summary") == name) return c;
    return nullptr;
}

}  // namespace picori::detail
