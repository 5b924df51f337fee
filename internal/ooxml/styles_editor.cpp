/*
 * Edits a stylesheet in place so that cells can be given a date format or a marking fill without
 * touching the styles other cells share. The constructor parses the part, supplies missing lists
 * and keeps the cell formats in xfs_, whose positions are the style numbers cells use. date_xf(),
 * fill_xf() and unfill_xf() each take such a number, copy the entry with clone(), alter it and
 * register it with finish(), caching the result by source number. Entries are appended, never
 * removed or reordered, so existing numbers stay valid. reserve_indices() has to come before the
 * first added style to keep the numbers it protects.
 */
#include "internal/ooxml/styles_editor.h"

#include <algorithm>
#include <string_view>

namespace picori::ooxml {

namespace {

constexpr const char* kDateCode = "yyyy/mm/dd";
constexpr const char* kCandidateArgb = "FFFFC7CE";

}  // namespace

StylesEditor::StylesEditor(const std::string& xml) {
    static const char* kMinimal =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
        "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
        "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
        "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
        "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
        "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
        "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
        "</styleSheet>";
    // Empty input stands for a workbook without a stylesheet. The minimal one replaces it, yet
    // changed_ stays false until a style is added.
    created_ = xml.empty();
    doc_ = parse_part(created_ ? std::string(kMinimal) : xml, "styles.xml");
    root_ = doc_.document_element();
    prefix_ = prefix_of(root_);
    // Must precede the lookup of cellXfs, which it creates if absent.
    ensure_defaults();
    cell_xfs_ = child_local(root_, "cellXfs");
    xfs_ = list_entries(cell_xfs_, "xf");
    // clone() and reserve_indices() copy xfs_[0], so there has to be at least one entry. Unlike
    // the defaults added before, this one marks the stylesheet as changed.
    if (xfs_.empty()) {
        auto x = cell_xfs_.append_child((prefix_ + "xf").c_str());
        for (const char* a : {"numFmtId", "fontId", "fillId", "borderId", "xfId"}) x.append_attribute(a) = "0";
        xfs_.push_back(x);
        set_attr(cell_xfs_, "count", "1");
        changed_ = true;
    }
}

// The lists a cell format points into, each with the entries Excel writes into a new workbook,
// where the part lacks them (an empty <styleSheet/> is valid XML but not a stylesheet Excel opens
// without repair). They are written only with a style the editor adds.
void StylesEditor::ensure_defaults() {
    // The order the schema prescribes for the children of styleSheet; list() uses it to place a
    // missing one.
    static const char* const kOrder[] = {"numFmts",  "fonts",    "fills",       "borders", "cellStyleXfs",
                                         "cellXfs",  "cellStyles", "dxfs",      "tableStyles", "colors",
                                         "extLst"};
    auto list = [&](const char* name) {
        if (auto n = child_local(root_, name)) return n;
        // After the nearest list that comes before it, else first.
        pugi::xml_node after;
        // The loop ends at the wanted name, leaving in after the last earlier list that exists.
        // With fonts and cellXfs present, a missing borders goes right behind fonts.
        for (const char* o : kOrder) {
            if (std::string_view(o) == name) break;
            if (auto n = child_local(root_, o)) after = n;
        }
        const std::string tag = prefix_ + name;
        return after ? root_.insert_child_after(tag.c_str(), after) : root_.prepend_child(tag.c_str());
    };
    // Leaves a list that has entries as it is, and otherwise adds the defaults. Either way count_
    // receives the number of entries, which finish() needs for its range check.
    auto fill_in = [&](const char* name, const char* entry, std::initializer_list<const char*> defaults) {
        pugi::xml_node n = list(name);
        count_[name] = list_entries(n, entry).size();
        if (count_[name] > 0) return;
        for (const char* d : defaults) {
            pugi::xml_document frag;
            frag.load_string(d);
            auto copy = n.append_copy(frag.document_element());
            // The defaults are written without a prefix. In a stylesheet whose elements are called
            // "x:font" they would otherwise fall outside its namespace.
            if (!prefix_.empty()) rename_all(copy);
        }
        count_[name] = defaults.size();
        set_attr(n, "count", std::to_string(defaults.size()));
    };
    fill_in("fonts", "font", {"<font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"});
    fill_in("fills", "fill",
            {"<fill><patternFill patternType=\"none\"/></fill>", "<fill><patternFill patternType=\"gray125\"/></fill>"});
    fill_in("borders", "border", {"<border><left/><right/><top/><bottom/><diagonal/></border>"});
    fill_in("cellStyleXfs", "xf", {"<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"});
    // Created empty; the constructor adds the first entry if there is none.
    list("cellXfs");
    fill_in("cellStyles", "cellStyle", {"<cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/>"});
}

// Takes the local name first, so an element that already has a prefix does not get a second one.
void StylesEditor::rename_all(pugi::xml_node n) {
    n.set_name((prefix_ + std::string(local_name(n.name()))).c_str());
    for (auto c : n.children())
        if (c.type() == pugi::node_element) rename_all(c);
}

// With 3 styles and n = 5, entries 3 and 4 are added as copies of entry 0 and the next new style
// becomes 5. Does nothing when n styles exist already.
void StylesEditor::reserve_indices(size_t n) {
    if (xfs_.size() >= n) return;
    while (xfs_.size() < n) xfs_.push_back(cell_xfs_.append_copy(xfs_[0]));
    set_attr(cell_xfs_, "count", std::to_string(xfs_.size()));
    changed_ = true;
}

bool StylesEditor::has_date_code(int xf) {
    if (xf < 0 || static_cast<size_t>(xf) >= xfs_.size()) return false;
    // A missing attribute reads as -1 and a missing format as -2, so the two do not compare equal.
    return xfs_[static_cast<size_t>(xf)].attribute("numFmtId").as_int(-1) == date_format_id(false);
}

// A style that has the format is returned as it is. Otherwise the first call for a number adds a
// style and later calls return the same one: if style 4 led to 10, the next date cell with style 4
// gets 10 too. A number out of range is treated as style 0 by clone().
int StylesEditor::date_xf(int xf) {
    if (has_date_code(xf)) return xf;
    if (auto it = date_cache_.find(xf); it != date_cache_.end()) return it->second;
    const int id = date_format_id(true);
    auto node = clone(xf);
    set_attr(node, "numFmtId", std::to_string(id));
    set_attr(node, "applyNumberFormat", "1");
    return date_cache_[xf] = finish(node);
}

int StylesEditor::fill_xf(int xf) {
    if (auto it = fill_cache_.find(xf); it != fill_cache_.end()) return it->second;
    const int fill = candidate_fill_id();
    // Remembers a style that already carries the fill as its own result, so it is not copied.
    if (xf >= 0 && static_cast<size_t>(xf) < xfs_.size() &&
        xfs_[static_cast<size_t>(xf)].attribute("fillId").as_int(-1) == fill)
        return fill_cache_[xf] = xf;
    auto node = clone(xf);
    set_attr(node, "fillId", std::to_string(fill));
    set_attr(node, "applyFill", "1");
    return fill_cache_[xf] = finish(node);
}

int StylesEditor::unfill_xf(int xf) {
    // A number the stylesheet lacks is returned unchanged, whereas date_xf() and fill_xf() build
    // on style 0.
    if (xf < 0 || static_cast<size_t>(xf) >= xfs_.size()) return xf;
    if (fill_id_ < 0) {
        // Only look for an existing candidate fill; never add one here.
        auto fills = child_local(root_, "fills");
        int i = 0;
        for (auto f = fills ? fills.first_child() : pugi::xml_node(); f; f = f.next_sibling()) {
            if (f.type() != pugi::node_element) continue;
            auto p = child_local(f, "patternFill");
            auto fg = p ? child_local(p, "fgColor") : pugi::xml_node();
            if (fg && ascii_iequal(fg.attribute("rgb").value(), kCandidateArgb)) {
                fill_id_ = i;
                break;
            }
            // Counts elements alone, since fillId is a position among the fills and comments or
            // text between them must not shift it.
            ++i;
        }
        if (fill_id_ < 0) return xf;
    }
    if (xfs_[static_cast<size_t>(xf)].attribute("fillId").as_int(-1) != fill_id_) return xf;
    if (auto it = unfill_cache_.find(xf); it != unfill_cache_.end()) return it->second;
    auto node = clone(xf);
    // Sets fill 0, not the fill a style had before fill_xf() replaced it. The result is a further
    // style, not the number fill_xf() started from.
    set_attr(node, "fillId", "0");
    node.remove_attribute("applyFill");
    return unfill_cache_[xf] = finish(node);
}

void StylesEditor::set_attr(pugi::xml_node n, const char* name, const std::string& v) {
    auto a = n.attribute(name);
    if (!a) a = n.append_attribute(name);
    a.set_value(v.c_str());
}

// The copy is in the document at once but has no number until finish() puts it in xfs_. Each clone
// must therefore be finished before the next, or positions in the document and in xfs_ would drift
// apart.
pugi::xml_node StylesEditor::clone(int xf) {
    const size_t src = xf >= 0 && static_cast<size_t>(xf) < xfs_.size() ? static_cast<size_t>(xf) : 0;
    auto node = cell_xfs_.append_copy(xfs_[src]);
    // An entry taken from inside mc:AlternateContent may carry attributes of a namespace declared
    // only there; outside it they would leave the part without a declaration for their prefix.
    std::vector<pugi::xml_attribute> foreign;
    // Collected first and removed afterwards, because removing an attribute would disturb the
    // iteration. For "a:b" the declaration sought is "xmlns:a", on the root or on cellXfs.
    for (auto a : node.attributes()) {
        const std::string_view name = a.name();
        const auto colon = name.find(':');
        if (colon == std::string_view::npos || name.substr(0, colon) == "xmlns") continue;
        const std::string decl = "xmlns:" + std::string(name.substr(0, colon));
        if (!root_.attribute(decl.c_str()) && !cell_xfs_.attribute(decl.c_str())) foreign.push_back(a);
    }
    for (auto a : foreign) node.remove_attribute(a);
    return node;
}

// Gives the cloned entry its number: with 5 styles present it becomes 5 and count is written as 6.
int StylesEditor::finish(pugi::xml_node node) {
    // A copied style may point past the end of a list (its source was already broken): such a
    // reference falls back to the first entry, which exists.
    for (const auto& [attr, list] : {std::pair{"fontId", "fonts"}, std::pair{"fillId", "fills"},
                                     std::pair{"borderId", "borders"}, std::pair{"xfId", "cellStyleXfs"}}) {
        auto a = node.attribute(attr);
        if (!a) continue;
        const long long v = a.as_llong(-1);
        // Relies on count_ being current: a fill added without updating it would be reset to 0
        // here.
        if (v < 0 || static_cast<size_t>(v) >= count_[list]) a.set_value("0");
    }
    xfs_.push_back(node);
    set_attr(cell_xfs_, "count", std::to_string(xfs_.size()));
    changed_ = true;
    return static_cast<int>(xfs_.size() - 1);
}

// Finds the format by its exact code and remembers the id. A failed search is not remembered, so a
// later call with create can still add it.
int StylesEditor::date_format_id(bool create) {
    if (date_fmt_id_ >= 0) return date_fmt_id_;
    auto fmts = child_local(root_, "numFmts");
    // A new id is one above the highest in use, and at least 164: with 170 as the highest it
    // becomes 171.
    int max_id = 163;
    if (fmts) {
        for (auto f : fmts.children()) {
            if (f.type() != pugi::node_element) continue;
            const int id = f.attribute("numFmtId").as_int(-1);
            max_id = std::max(max_id, id);
            if (std::string_view(f.attribute("formatCode").value()) == kDateCode) return date_fmt_id_ = id;
        }
    }
    if (!create) return -2;
    if (!fmts) {
        // numFmts comes first in kOrder, so it goes before all other children.
        fmts = root_.prepend_child((prefix_ + "numFmts").c_str());
        fmts.append_attribute("count") = "0";
    }
    auto f = fmts.append_child((prefix_ + "numFmt").c_str());
    f.append_attribute("numFmtId") = max_id + 1;
    f.append_attribute("formatCode") = kDateCode;
    // Recounted from the elements, so a wrong count already in the part is corrected as well.
    size_t n = 0;
    for (auto c : fmts.children()) n += c.type() == pugi::node_element;
    set_attr(fmts, "count", std::to_string(n));
    changed_ = true;
    return date_fmt_id_ = max_id + 1;
}

int StylesEditor::candidate_fill_id() {
    if (fill_id_ >= 0) return fill_id_;
    auto fills = child_local(root_, "fills");
    if (!fills) {
        auto after = child_local(root_, "fonts");
        fills = after ? root_.insert_child_after((prefix_ + "fills").c_str(), after)
                      : root_.prepend_child((prefix_ + "fills").c_str());
    }
    int i = 0;
    for (auto f : fills.children()) {
        if (f.type() != pugi::node_element) continue;
        auto p = child_local(f, "patternFill");
        auto fg = p ? child_local(p, "fgColor") : pugi::xml_node();
        // Reuses a fill when it is solid, has the colour in either letter case and holds no
        // gradient.
        if (p && std::string_view(p.attribute("patternType").value()) == "solid" && fg &&
            ascii_iequal(fg.attribute("rgb").value(), kCandidateArgb) && !child_local(f, "gradientFill"))
            return fill_id_ = i;
        ++i;
    }
    // Appended last, so its index is the number of fills before it: after the two default fills it
    // becomes 2 and count 3.
    auto f = fills.append_child((prefix_ + "fill").c_str());
    auto p = f.append_child((prefix_ + "patternFill").c_str());
    p.append_attribute("patternType") = "solid";
    p.append_child((prefix_ + "fgColor").c_str()).append_attribute("rgb") = kCandidateArgb;
    p.append_child((prefix_ + "bgColor").c_str()).append_attribute("indexed") = "64";
    set_attr(fills, "count", std::to_string(i + 1));
    // finish() checks fillId against this number, so it has to grow before the style using the new
    // fill is finished.
    count_["fills"] = static_cast<size_t>(i + 1);
    changed_ = true;
    return fill_id_ = i;
}

}  // namespace picori::ooxml
