// The workbook's stylesheet as the editor changes it: cell formats cloned with the date format or
// the deletion-candidate fill, each added once and reused.
#pragma once

#include <pugixml.hpp>

#include <map>
#include <string>
#include <vector>

#include "internal/ooxml/xml_part.h"

namespace picori::ooxml {

class StylesEditor {
public:
    explicit StylesEditor(const std::string& xml);

    bool changed() const { return changed_; }
    bool created() const { return created_; }
    std::string xml() const { return serialize(doc_); }

    // Makes every index below `n` a style of its own, copies of the default one: cells of the
    // sheet may name styles the stylesheet lacks (or the package has no stylesheet at all), and a
    // style added later must not take such an index and give those cells a meaning they lacked.
    void reserve_indices(size_t n);

    bool has_date_code(int xf);
    // The style with the "yyyy/mm/dd" format, and with the candidate fill (added once each).
    int date_xf(int xf);
    int fill_xf(int xf);
    // The style without the candidate fill, when it carries it.
    int unfill_xf(int xf);

private:
    static void set_attr(pugi::xml_node n, const char* name, const std::string& v);
    void ensure_defaults();
    void rename_all(pugi::xml_node n);
    pugi::xml_node clone(int xf);
    int finish(pugi::xml_node node);

    // The id of the "yyyy/mm/dd" format, added when `create` and missing; -2 when missing.
    int date_format_id(bool create);
    int candidate_fill_id();

    pugi::xml_document doc_;
    pugi::xml_node root_, cell_xfs_;
    std::string prefix_;
    std::vector<pugi::xml_node> xfs_;
    // Entries of fonts, fills, borders and cellStyleXfs, as a new cell format may point at them.
    std::map<std::string, size_t> count_;
    std::map<int, int> date_cache_, fill_cache_, unfill_cache_;
    int date_fmt_id_ = -1, fill_id_ = -1;
    bool changed_ = false, created_ = false;
};

}  // namespace picori::ooxml
