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
    created_ = xml.empty();
    doc_ = parse_part(created_ ? std::string(kMinimal) : xml, "styles.xml");
    root_ = doc_.document_element();
    prefix_ = prefix_of(root_);
    cell_xfs_ = child_local(root_, "cellXfs");
    if (!cell_xfs_) {
        auto after = child_local(root_, "cellStyleXfs");
        if (!after) after = child_local(root_, "borders");
        cell_xfs_ = after ? root_.insert_child_after((prefix_ + "cellXfs").c_str(), after)
                          : root_.append_child((prefix_ + "cellXfs").c_str());
    }
    for (auto x : cell_xfs_.children())
        if (x.type() == pugi::node_element && local_name(x.name()) == "xf") xfs_.push_back(x);
    if (xfs_.empty()) {
        auto x = cell_xfs_.append_child((prefix_ + "xf").c_str());
        for (const char* a : {"numFmtId", "fontId", "fillId", "borderId", "xfId"}) x.append_attribute(a) = "0";
        xfs_.push_back(x);
        changed_ = true;
    }
}

void StylesEditor::reserve_indices(size_t n) {
    if (xfs_.size() >= n) return;
    while (xfs_.size() < n) xfs_.push_back(cell_xfs_.append_copy(xfs_[0]));
    set_attr(cell_xfs_, "count", std::to_string(xfs_.size()));
    changed_ = true;
}

bool StylesEditor::has_date_code(int xf) {
    if (xf < 0 || static_cast<size_t>(xf) >= xfs_.size()) return false;
    return xfs_[static_cast<size_t>(xf)].attribute("numFmtId").as_int(-1) == date_format_id(false);
}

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
    if (xf >= 0 && static_cast<size_t>(xf) < xfs_.size() &&
        xfs_[static_cast<size_t>(xf)].attribute("fillId").as_int(-1) == fill)
        return fill_cache_[xf] = xf;
    auto node = clone(xf);
    set_attr(node, "fillId", std::to_string(fill));
    set_attr(node, "applyFill", "1");
    return fill_cache_[xf] = finish(node);
}

int StylesEditor::unfill_xf(int xf) {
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
            ++i;
        }
        if (fill_id_ < 0) return xf;
    }
    if (xfs_[static_cast<size_t>(xf)].attribute("fillId").as_int(-1) != fill_id_) return xf;
    if (auto it = unfill_cache_.find(xf); it != unfill_cache_.end()) return it->second;
    auto node = clone(xf);
    set_attr(node, "fillId", "0");
    node.remove_attribute("applyFill");
    return unfill_cache_[xf] = finish(node);
}

void StylesEditor::set_attr(pugi::xml_node n, const char* name, const std::string& v) {
    auto a = n.attribute(name);
    if (!a) a = n.append_attribute(name);
    a.set_value(v.c_str());
}

pugi::xml_node StylesEditor::clone(int xf) {
    const size_t src = xf >= 0 && static_cast<size_t>(xf) < xfs_.size() ? static_cast<size_t>(xf) : 0;
    return cell_xfs_.append_copy(xfs_[src]);
}

int StylesEditor::finish(pugi::xml_node node) {
    xfs_.push_back(node);
    set_attr(cell_xfs_, "count", std::to_string(xfs_.size()));
    changed_ = true;
    return static_cast<int>(xfs_.size() - 1);
}

int StylesEditor::date_format_id(bool create) {
    if (date_fmt_id_ >= 0) return date_fmt_id_;
    auto fmts = child_local(root_, "numFmts");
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
        fmts = root_.prepend_child((prefix_ + "numFmts").c_str());
        fmts.append_attribute("count") = "0";
    }
    auto f = fmts.append_child((prefix_ + "numFmt").c_str());
    f.append_attribute("numFmtId") = max_id + 1;
    f.append_attribute("formatCode") = kDateCode;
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
        if (p && std::string_view(p.attribute("patternType").value()) == "solid" && fg &&
            ascii_iequal(fg.attribute("rgb").value(), kCandidateArgb) && !child_local(f, "gradientFill"))
            return fill_id_ = i;
        ++i;
    }
    auto f = fills.append_child((prefix_ + "fill").c_str());
    auto p = f.append_child((prefix_ + "patternFill").c_str());
    p.append_attribute("patternType") = "solid";
    p.append_child((prefix_ + "fgColor").c_str()).append_attribute("rgb") = kCandidateArgb;
    p.append_child((prefix_ + "bgColor").c_str()).append_attribute("indexed") = "64";
    set_attr(fills, "count", std::to_string(i + 1));
    changed_ = true;
    return fill_id_ = i;
}

}  // namespace picori::ooxml
