// The small XML parts of a package (relationships, content types, the workbook, styles, tables),
// read into a DOM and written back.
#pragma once

#include <pugixml.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ooxml/cell_format.h"

namespace picori::ooxml {

// Throws OoxmlError (malformed) for XML that does not parse and for a DTD, which a package never
// needs and which could expand entities.
pugi::xml_document parse_part(std::string_view xml, const std::string& name);
// Without a declaration and without added white space, as spreadsheet programs write them.
std::string serialize(const pugi::xml_document& doc);
// "x:" for an element named "x:sheet", else empty: new siblings take the same prefix.
std::string prefix_of(const pugi::xml_node& n);
// The first child element with this local name.
pugi::xml_node child_local(const pugi::xml_node& parent, std::string_view name);
// The entries of a list such as cellXfs in the order spreadsheet programs number them: its child
// elements of that local name, and inside an mc:AlternateContent those of the branch a
// spreadsheet program takes (the first Choice whose Requires it understands, else Fallback).
std::vector<pugi::xml_node> list_entries(const pugi::xml_node& list, std::string_view name);

// Attributes written out as in a start tag (' k="v"' each, escaped), leaving out those in `skip`.
std::string attrs_text(const std::vector<std::pair<std::string, std::string>>& attrs,
                       std::initializer_list<const char*> skip);
// Names and part paths compare without ASCII case.
bool ascii_iequal(std::string_view a, std::string_view b);

// Each element of `xml` whose local name is one of `names`: its start tag, and its text when it
// holds text only. Stops early when `f` returns false.
template <class F>
bool for_each_element(std::string_view xml, std::initializer_list<std::string_view> names, F f) {
    size_t i = 0;
    while ((i = xml.find('<', i)) != std::string_view::npos) {
        size_t j = i + 1;
        if (j < xml.size() && (xml[j] == '/' || xml[j] == '?' || xml[j] == '!')) {
            i = j;
            continue;
        }
        while (j < xml.size() && xml[j] != ' ' && xml[j] != '>' && xml[j] != '/' && xml[j] != '\t' && xml[j] != '\n' &&
               xml[j] != '\r')
            ++j;
        const std::string_view name = xml.substr(i + 1, j - i - 1);
        const size_t tag_end = xml.find('>', j);
        if (tag_end == std::string_view::npos) break;
        const std::string_view ln = local_name(name);
        for (auto want : names) {
            if (ln != want) continue;
            std::string_view text;
            size_t text_begin = tag_end + 1, text_end = text_begin;
            if (xml[tag_end - 1] != '/') {
                text_end = xml.find('<', text_begin);
                if (text_end == std::string_view::npos) text_end = text_begin;
                text = xml.substr(text_begin, text_end - text_begin);
            }
            if (!f(ln, xml.substr(i, tag_end + 1 - i), i, text, text_begin)) return false;
        }
        i = tag_end + 1;
    }
    return true;
}

}  // namespace picori::ooxml
