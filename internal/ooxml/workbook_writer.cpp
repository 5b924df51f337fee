// Writing the edited package: the sheet with its edited rows, the shared strings, the styles, the
// workbook's calculation settings and defined names; every other part is copied as it was.
#include <pugixml.hpp>

#include "internal/ooxml/styles_editor.h"
#include "internal/ooxml/workbook_editor.h"
#include "internal/ooxml/xml_part.h"

namespace picori::ooxml {

namespace {

// These serve packages that lack a shared strings or styles part: add_part registers the new part
// with a relationship type and a content type, and kMainNs becomes the namespace of a newly built
// sst root. Parts that already exist keep their own root and registration.
const char* const kRelSharedStrings = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings";
const char* const kRelStyles = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
const char* const kCtSharedStrings = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";
const char* const kCtStyles = "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
const char* const kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

}  // namespace

// Writes one edited cell from scratch, so r and s come from the arguments and from c.style, not
// from the original tag. The prefix already holds its colon or is empty, which is why it is put
// directly before each element name: with "x:" the tag starts as <x:c.
void WorkbookEditor::render_cell(std::string& out, uint32_t row, uint32_t col, const OutCell& c) const {
    const std::string& p = layout_.prefix;
    out += '<';
    out += p;
    out += "c r=\"";
    out += column_letters(col);
    out += std::to_string(row);
    out += '"';
    // Style 0 is the default when s is absent, so leaving it out changes nothing.
    if (c.style && *c.style != 0) {
        out += " s=\"";
        out += std::to_string(*c.style);
        out += '"';
    }
    switch (c.kind) {
        case OutCell::Kind::blank:
            out += "/>";
            return;
        case OutCell::Kind::sst:
            // The value is the string's index in the shared table, not its text, so it needs no
            // escaping. Index 12 gives t="s" and a v element holding 12.
            out += " t=\"s\"><" + p + "v>" + c.value + "</" + p + "v></" + p + "c>";
            return;
        case OutCell::Kind::number:
            out += "><" + p + "v>" + c.value + "</" + p + "v></" + p + "c>";
            return;
        case OutCell::Kind::formula:
            // No cached v element is written with the formula, so its result is missing until the
            // workbook is recalculated; save() sets fullCalcOnLoad when formulas changed.
            out += "><" + p + "f";
            // A single-cell array formula covers just its own cell, so ref is built from the
            // current position and stays right when the cell was copied or moved from elsewhere.
            if (c.array) out += " t=\"array\" ref=\"" + cell_name(row, col) + '"';
            out += '>';
            append_xml_escaped(out, c.value, false);
            out += "</" + p + "f></" + p + "c>";
            return;
        case OutCell::Kind::raw:
            // The attributes are added without a separator, so a non-empty raw_attrs must begin
            // with a space.
            out += c.raw_attrs;
            if (c.raw_inner.empty()) {
                out += "/>";
            } else {
                out += '>';
                out += c.raw_inner;
                out += "</" + p + "c>";
            }
            return;
    }
}

// Writes a row by merging two lists sorted by column: the original cells and the edits. An edit
// replaces the original cell in the same column, and other cells keep their bytes. With originals
// in B and C and edits in C and E, the row gets original B, edited C, edited E. orig is null for a
// row the sheet did not have; edits may be null too.
void WorkbookEditor::render_row(std::string& out, const LeanRow* orig, uint32_t r,
                                const std::map<uint32_t, OutCell>* edits) const {
    const std::string& p = layout_.prefix;
    out += '<' + p + "row r=\"" + std::to_string(r) + '"';
    // Replaced attributes win over the original ones, and the text must bring its own leading
    // space. They are looked up only here, so they reach the sheet only for rows that have an
    // entry in edits_.
    if (auto a = row_attrs_.find(r); a != row_attrs_.end()) {
        out += a->second;
    } else if (orig) {
        auto attrs = start_tag_attributes(std::string_view(sheet_xml_).substr(orig->begin, orig->open_end - orig->begin));
        // r has been written above already. spans is optional and may no longer fit once cells are
        // added outside it, so it is dropped.
        out += attrs_text(attrs, {"r", "spans"});
    }
    out += '>';
    // Without edits both iterators are the same value-initialized one, so the loops below see an
    // empty range.
    auto e = edits ? edits->begin() : std::map<uint32_t, OutCell>::const_iterator();
    const auto e_end = edits ? edits->end() : e;
    if (orig) {
        for (size_t i = orig->first; i < orig->first + orig->count; ++i) {
            const LeanCell& c = cells_[i];
            while (e != e_end && e->first < c.col) {
                render_cell(out, r, e->first, e->second);
                ++e;
            }
            if (e != e_end && e->first == c.col) {
                render_cell(out, r, e->first, e->second);
                ++e;
                continue;
            }
            if (c.has_r) {
                out.append(sheet_xml_, c.begin, c.end - c.begin);
            } else {
                // A cell without r takes its column from its position in the row, which an
                // inserted neighbour would shift, so the reference is now written out. name_end is
                // just past the tag name: "<", the prefix and "c". With prefix "x:" that is 4
                // bytes, and <x:c s="1"> becomes <x:c r="C7" s="1">.
                const size_t name_end = c.begin + 1 + p.size() + 1;
                out.append(sheet_xml_, c.begin, name_end - c.begin);
                out += " r=\"" + cell_name(r, c.col) + '"';
                out.append(sheet_xml_, name_end, c.end - name_end);
            }
        }
    }
    // Edits to the right of the last original cell, or the whole row when there is no original.
    for (; e != e_end; ++e) render_cell(out, r, e->first, e->second);
    out += "</" + p + "row>";
}

// Builds the sheet by copying the original bytes up to sheetData, merging rows_ with edits_ in
// ascending row order, and adding sheet_tail(). Cells must stay in order for spreadsheet programs
// to accept the sheet, so both sources have to be sorted by row.
std::string WorkbookEditor::build_sheet() const {
    const std::string& x = sheet_xml_;
    const std::string& p = layout_.prefix;
    std::string out;
    out.reserve(x.size() + x.size() / 16 + 4096);
    size_t pos = 0;
    // The dimension is replaced only where it stands before sheetData, because pos moves forward
    // only. A sheet without one does not get one.
    if (layout_.dimension && layout_.dimension->second <= layout_.sheet_data_begin) {
        out.append(x, 0, layout_.dimension->first);
        std::string ref = "A1";
        // Row and column numbers start at 1, so a zero maximum means no cells and leaves "A1". A
        // single cell gives "B2", a larger area "B2:D9".
        if (max_row_ && max_col_) {
            ref = cell_name(min_row_, min_col_);
            if (min_row_ != max_row_ || min_col_ != max_col_) ref += ":" + cell_name(max_row_, max_col_);
        }
        out += '<' + p + "dimension ref=\"" + ref + "\"/>";
        pos = layout_.dimension->second;
    }
    // A self-closing sheetData has no room for rows, so it is opened here and closed after the
    // loop. In the other case the original start tag is copied and the closing tag has to come
    // from sheet_tail().
    if (layout_.sheet_data_self_closing) {
        out.append(x, pos, layout_.sheet_data_begin - pos);
        out += '<' + p + "sheetData>";
    } else {
        out.append(x, pos, layout_.sheet_data_open_end - pos);
    }
    auto e = edits_.begin();
    for (const LeanRow& row : rows_) {
        while (e != edits_.end() && e->first < row.r) {
            render_row(out, nullptr, e->first, &e->second);
            ++e;
        }
        if (e != edits_.end() && e->first == row.r) {
            render_row(out, &row, row.r, &e->second);
            ++e;
            continue;
        }
        if (row.has_r) {
            out.append(x, row.begin, row.end - row.begin);
        } else {
            // Same reasoning as for cells without r: a row inserted before this one would change
            // its implied number. The 3 is the length of "row".
            const size_t name_end = row.begin + 1 + p.size() + 3;
            out.append(x, row.begin, name_end - row.begin);
            out += " r=\"" + std::to_string(row.r) + '"';
            out.append(x, name_end, row.end - name_end);
        }
    }
    for (; e != edits_.end(); ++e) render_row(out, nullptr, e->first, &e->second);
    if (layout_.sheet_data_self_closing) out += "</" + p + "sheetData>";
    out += sheet_tail();
    return out;
}

// New strings go after the existing items, so the indexes already used by cells stay valid.
// Existing items are copied as bytes, which keeps rich text and phonetic data.
std::string WorkbookEditor::build_shared_strings() const {
    const size_t unique = sst_.items.size() + added_strings_.size();
    std::string items;
    for (const auto& s : added_strings_) {
        const std::string enc = encode_xstring(s);
        // Without xml:space="preserve", spreadsheet programs may trim outer whitespace or lose
        // line breaks. The cast to unsigned char is needed because std::isspace is undefined for
        // the negative values UTF-8 bytes can have.
        const bool preserve = !enc.empty() && (std::isspace(static_cast<unsigned char>(enc.front())) ||
                                               std::isspace(static_cast<unsigned char>(enc.back())) ||
                                               enc.find('\n') != std::string::npos);
        items += preserve ? "<" + sst_.prefix + "si><" + sst_.prefix + "t xml:space=\"preserve\">"
                          : "<" + sst_.prefix + "si><" + sst_.prefix + "t>";
        append_xml_escaped(items, enc, false);
        items += "</" + sst_.prefix + "t></" + sst_.prefix + "si>";
    }
    if (parts_.shared_strings.empty()) {
        const int64_t count = std::max<int64_t>(sst_refs_delta_, 0);
        return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst xmlns=\"" + std::string(kMainNs) +
               "\" count=\"" + std::to_string(count) + "\" uniqueCount=\"" + std::to_string(unique) + "\">" + items +
               "</sst>";
    }
    auto attrs = sst_.root_attributes;
    // count is the number of cell references, uniqueCount the number of items. With 40 references,
    // a delta of -3 and 10 items plus 2 new ones, they become 37 and 12. The clamp keeps a wrong
    // count in the source file from going negative.
    const int64_t count = std::max<int64_t>(static_cast<int64_t>(sst_.count) + sst_refs_delta_, 0);
    bool has_count = false, has_unique = false;
    for (auto& [k, v] : attrs) {
        if (k == "count") {
            v = std::to_string(count);
            has_count = true;
        } else if (k == "uniqueCount") {
            v = std::to_string(unique);
            has_unique = true;
        }
    }
    if (!has_count) attrs.emplace_back("count", std::to_string(count));
    if (!has_unique) attrs.emplace_back("uniqueCount", std::to_string(unique));
    std::string out;
    out.reserve(sst_xml_.size() + items.size() + 256);
    out.append(sst_xml_, 0, sst_.root_begin);
    out += '<' + sst_.prefix + "sst" + attrs_text(attrs, {}) + '>';
    // A self-closing root has no end tag to insert before, so one is written here; otherwise the
    // new items go directly in front of the existing end tag.
    if (sst_.root_self_closing) {
        out += items;
        out += "</" + sst_.prefix + "sst>";
        out.append(sst_xml_, sst_.root_open_end, std::string::npos);
    } else {
        out.append(sst_xml_, sst_.root_open_end, sst_.root_close_begin - sst_.root_open_end);
        out += items;
        out.append(sst_xml_, sst_.root_close_begin, std::string::npos);
    }
    return out;
}

// Collects the new content of each changed part in changes, where nullopt removes the part, and
// hands the map to the archive. Relationships, content types and the workbook are edited as
// documents shared by several steps, so they are serialized only after the last step that touches
// them.
std::string WorkbookEditor::save() {
    std::map<std::string, std::optional<std::string>> changes;
    if (!edits_.empty() || sheet_tail_) changes[parts_.sheet] = build_sheet();
    for (const auto& [part, xml] : other_parts_) changes[part] = xml;
    for (const auto& [index, g] : table_growth_) {
        const std::string& part = tables_[index].part;
        // The growth is applied to the table part as read from the package, so g must hold the
        // total growth since opening, not just the latest step.
        changes[part] = grow_table_xml(zip_.read(part, kMaxSmallPart), part, g.rows, g.joined);
    }

    // These stay unset until a step needs them, so a part nobody edits is not reserialized.
    std::optional<pugi::xml_document> rels, types, workbook;
    const std::string content_types = zip_.find("[Content_Types].xml").value_or("[Content_Types].xml");
    // Parses a part on first use and returns the same document afterwards, so edits add up.
    // Parsing again would lose earlier ones. The fallback for a missing part is an empty
    // Relationships root, which suits only the workbook's relationships.
    auto load = [&](std::optional<pugi::xml_document>& doc, const std::string& name) -> pugi::xml_document& {
        if (!doc) {
            doc.emplace();
            std::string xml = zip_.has(name) ? zip_.read(name, kMaxSmallPart)
                                             : std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                                           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>");
            *doc = parse_part(xml, name);
        }
        return *doc;
    };
    // Registers a new part beside the workbook and returns its name; the caller stores the
    // content. A reader finds the part only through both the relationship and the content type
    // override.
    auto add_part = [&](const std::string& file, const char* rel_type, const char* content_type) {
        std::string name = resolve_target(parts_.workbook, file);
        // A name taken in the package or by a pending change gets a number: sharedStrings.xml,
        // then sharedStrings2.xml. The 4 is the length of ".xml", so file must end with it.
        for (int i = 2; zip_.has(name) || changes.count(name); ++i)
            name = resolve_target(parts_.workbook, file.substr(0, file.size() - 4) + std::to_string(i) + ".xml");
        auto r = load(rels, parts_.workbook_rels).document_element();
        std::string rel_prefix = prefix_of(r);
        std::string id;
        // Relationship ids must be unique within the part, so the first free one is taken.
        for (int i = 1;; ++i) {
            id = "rId" + std::to_string(i) + (i > 1000 ? "x" : "");
            bool used = false;
            for (auto n : r.children()) used = used || std::string_view(n.attribute("Id").value()) == id;
            if (!used) break;
        }
        const auto slash = parts_.workbook.rfind('/');
        // The relationship target is relative to the workbook's folder, while PartName is
        // absolute. For xl/workbook.xml they are "sharedStrings.xml" and "/xl/sharedStrings.xml".
        const std::string rel_target = slash == std::string::npos ? name : name.substr(slash + 1);
        auto n = r.append_child((rel_prefix + "Relationship").c_str());
        n.append_attribute("Id") = id.c_str();
        n.append_attribute("Type") = rel_type;
        n.append_attribute("Target") = rel_target.c_str();
        auto t = load(types, content_types).document_element();
        auto o = t.append_child((prefix_of(t) + "Override").c_str());
        o.append_attribute("PartName") = ("/" + name).c_str();
        o.append_attribute("ContentType") = content_type;
        return name;
    };

    // A changed reference count alone is enough to rewrite an existing table, but not to create
    // one.
    if (!added_strings_.empty() || (sst_refs_delta_ != 0 && !parts_.shared_strings.empty())) {
        if (parts_.shared_strings.empty()) {
            const std::string name = add_part("sharedStrings.xml", kRelSharedStrings, kCtSharedStrings);
            changes[name] = build_shared_strings();
        } else {
            changes[parts_.shared_strings] = build_shared_strings();
        }
    }
    if (styles_ && styles_->changed()) {
        if (parts_.styles.empty()) changes[add_part("styles.xml", kRelStyles, kCtStyles)] = styles_->xml();
        else changes[parts_.styles] = styles_->xml();
    }
    if (formulas_changed_ || full_calc_) {
        // A stale calculation chain makes Excel offer a repair; it rebuilds one on its own.
        if (!parts_.calc_chain.empty()) {
            // The relationship and the content type override must go along with the part, or the
            // package would point at something that is not there.
            changes[parts_.calc_chain] = std::nullopt;
            auto r = load(rels, parts_.workbook_rels).document_element();
            for (auto n = r.first_child(); n;) {
                // The next sibling is fetched first because removing n makes it unusable for
                // stepping on.
                auto next = n.next_sibling();
                if (ascii_iequal(resolve_target(parts_.workbook, n.attribute("Target").value()), parts_.calc_chain))
                    r.remove_child(n);
                n = next;
            }
            auto t = load(types, content_types).document_element();
            for (auto n = t.first_child(); n;) {
                auto next = n.next_sibling();
                if (ascii_iequal(n.attribute("PartName").value(), "/" + parts_.calc_chain)) t.remove_child(n);
                n = next;
            }
        }
        auto w = load(workbook, parts_.workbook).document_element();
        auto calc = child_local(w, "calcPr");
        // The schema fixes the order of the workbook's children, so a new calcPr goes before the
        // first element that must follow it. With sheets, definedNames and extLst it lands between
        // the last two; with none of the listed elements it goes at the end.
        if (!calc) {
            pugi::xml_node before;
            for (auto c : w.children()) {
                const auto ln = local_name(c.name());
                if (ln == "oleSize" || ln == "customWorkbookViews" || ln == "pivotCaches" || ln == "smartTagPr" ||
                    ln == "smartTagTypes" || ln == "webPublishing" || ln == "fileRecoveryPr" ||
                    ln == "webPublishObjects" || ln == "extLst") {
                    before = c;
                    break;
                }
            }
            const std::string name = prefix_of(w) + "calcPr";
            calc = before ? w.insert_child_before(name.c_str(), before) : w.append_child(name.c_str());
        }
        auto a = calc.attribute("fullCalcOnLoad");
        if (!a) a = calc.append_attribute("fullCalcOnLoad");
        a.set_value("1");
    }
    if (rels) changes[parts_.workbook_rels] = serialize(*rels);
    if (types) changes[content_types] = serialize(*types);
    if (!names_.empty()) {
        auto w = load(workbook, parts_.workbook).document_element();
        size_t i = 0;
        if (auto names = child_local(w, "definedNames"))
            for (auto d : names.children()) {
                if (d.type() != pugi::node_element || local_name(d.name()) != "definedName") continue;
                // names_ is keyed by position among the definedName elements, so i must advance
                // for each of them, changed or not. Key 2 sets the third name; its attributes stay
                // as they are.
                if (auto it = names_.find(i++); it != names_.end()) d.text().set(it->second.c_str());
            }
    }
    // Must come after both the calcPr and the defined name edits, which share this document.
    if (workbook) changes[parts_.workbook] = serialize(*workbook);
    // With nothing to change, the original package is returned byte for byte.
    if (changes.empty()) return zip_.bytes();
    return zip_.rewrite(changes, kWriteLevel, kLargePart, kLargePartLevel);
}

}  // namespace picori::ooxml
