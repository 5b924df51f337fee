/*
 * Finds the parts of a workbook package by following its relationship files, and turns shared
 * strings, number formats and raw cells into the text of each cell. Small parts are loaded whole
 * into a DOM, while shared strings go through an event parser that can be fed in chunks as they
 * are inflated. Both routes reject a part that carries a DTD. The parsed shared strings and style
 * kinds must be ready before cells are converted, because a cell holds just an index into each of
 * them. Broken XML and bad shared string indexes end in an OoxmlError.
 */
#include "internal/ooxml/package.h"

#include <expat.h>
#include <pugixml.hpp>

#include <charconv>
#include <cstring>

#include "internal/ooxml/xml_part.h"

namespace picori::ooxml {

namespace {

// Whitespace-only text is kept when it is the sole content of its element, so indentation between
// elements makes no nodes.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata_single;

// Reads at most kMaxSmallPart bytes and parses them. load_buffer copies its input, so the returned
// document does not depend on the local string.
pugi::xml_document load_part(const ZipArchive& zip, const std::string& name) {
    const std::string xml = zip.read(name, kMaxSmallPart);
    pugi::xml_document doc;
    // By default pugixml drops a doctype silently. parse_doctype keeps it as a node, and without
    // it the check below would find nothing to reject.
    auto res = doc.load_buffer(xml.data(), xml.size(), kParseFlags | pugi::parse_doctype);
    if (!res) throw OoxmlError(OoxmlError::Kind::malformed, "ブックの部品 " + name + " の XML が壊れています: " + res.description());
    for (auto n : doc.children())
        if (n.type() == pugi::node_doctype)
            throw OoxmlError(OoxmlError::Kind::malformed, "ブックの部品 " + name + " に DTD があります");
    return doc;
}

bool local_is(const pugi::xml_node& n, std::string_view want) { return local_name(n.name()) == want; }

// The r:id attribute, whatever prefix the relationship namespace got.
std::string relationship_id(const pugi::xml_node& n) {
    for (auto a : n.attributes()) {
        std::string_view name = a.name();
        // The colon is required, so an unprefixed id attribute is not mistaken for the
        // relationship one. An element without a match yields an empty string.
        if (name.find(':') != std::string_view::npos && local_name(name) == "id") return a.value();
    }
    return {};
}

// Compares the last path segment of a relationship type, so the transitional and the strict
// namespace both match. For "a/styles" and "styles" the sizes are 8 and 6, and index 8 - 6 - 1 = 1
// holds the slash. The strict size comparison comes first and keeps that index from going below
// zero.
bool type_is(std::string_view type, std::string_view kind) {
    return type.size() > kind.size() && type.substr(type.size() - kind.size()) == kind &&
           type[type.size() - kind.size() - 1] == '/';
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Two characters must follow the percent sign, and the end pointer check requires both to
        // be consumed. "%20" becomes a space, while "%2" at the end or "%zz" is copied as it
        // stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            int v = 0;
            auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
            if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
                out += char(v);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

}  // namespace

std::string rels_part_for(std::string_view part) {
    const auto slash = part.rfind('/');
    if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
    return std::string(part.substr(0, slash + 1)) + "_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

// Builds the path as a stack of segments. From "xl/worksheets/sheet1.xml", the target
// "../media/a.png" starts with xl and worksheets, pops worksheets, and gives "xl/media/a.png". A
// leading slash skips the source folder and starts at the package root.
std::string resolve_target(std::string_view source_part, std::string_view target_raw) {
    const std::string target = percent_decode(target_raw);
    std::vector<std::string> parts;
    std::string_view rest = target;
    if (!rest.empty() && rest[0] == '/') {
        rest.remove_prefix(1);
    } else {
        std::string_view dir = source_part;
        const auto slash = dir.rfind('/');
        dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
        size_t start = 0;
        while (start < dir.size()) {
            auto end = dir.find('/', start);
            if (end == std::string_view::npos) end = dir.size();
            if (end > start) parts.emplace_back(dir.substr(start, end - start));
            start = end + 1;
        }
    }
    size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view seg = rest.substr(start, end - start);
        if (seg == "..") {
            // A ".." at the root is ignored, so the result cannot climb out of the package.
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.emplace_back(seg);
        }
        start = end + 1;
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// Works in a fixed order: the workbook first, then its relationships, then the workbook XML, whose
// sheets refer to those relationships by id.
PackageParts locate_parts(const ZipArchive& zip) {
    PackageParts p;
    if (auto rels = zip.find("_rels/.rels")) {
        auto doc = load_part(zip, *rels);
        for (auto r : doc.document_element().children()) {
            if (!local_is(r, "Relationship")) continue;
            if (type_is(r.attribute("Type").value(), "officeDocument") &&
                std::string_view(r.attribute("TargetMode").value()) != "External") {
                p.workbook = resolve_target("", r.attribute("Target").value());
                p.strict = std::string_view(r.attribute("Type").value()).find("purl.oclc.org") != std::string_view::npos;
                break;
            }
        }
    }
    // A missing root relationship, or one that names an absent part, falls back to the
    // conventional path. Only when that is absent too does the lookup fail.
    if (p.workbook.empty() || !zip.has(p.workbook)) p.workbook = "xl/workbook.xml";
    auto stored = zip.find(p.workbook);
    if (!stored) throw OoxmlError(OoxmlError::Kind::malformed, "Excel ブックの本体（xl/workbook.xml）がありません");
    p.workbook = *stored;
    p.workbook_rels = rels_part_for(p.workbook);

    struct Rel {
        std::string id, type, target;
        bool external = false;
    };
    std::vector<Rel> rels;
    if (auto r = zip.find(p.workbook_rels)) {
        p.workbook_rels = *r;
        auto doc = load_part(zip, *r);
        for (auto n : doc.document_element().children()) {
            if (!local_is(n, "Relationship")) continue;
            rels.push_back({n.attribute("Id").value(), n.attribute("Type").value(), n.attribute("Target").value(),
                            std::string_view(n.attribute("TargetMode").value()) == "External"});
        }
    }
    for (const auto& r : rels) {
        // An external target lies outside the package, so it must not be looked up among the
        // archive's entries.
        if (r.external) continue;
        const std::string target = resolve_target(p.workbook, r.target);
        auto found = zip.find(target);
        if (!found) continue;
        // For each kind the first relationship whose part exists wins. One that points at an
        // absent part is skipped above, leaving the field empty if no other matches.
        if (type_is(r.type, "sharedStrings") && p.shared_strings.empty()) p.shared_strings = *found;
        else if (type_is(r.type, "styles") && p.styles.empty()) p.styles = *found;
        else if (type_is(r.type, "calcChain") && p.calc_chain.empty()) p.calc_chain = *found;
    }

    auto wb = load_part(zip, p.workbook);
    auto root = wb.document_element();
    for (auto n : root.children()) {
        if (local_is(n, "workbookPr")) {
            std::string_view v = n.attribute("date1904").value();
            p.date1904 = v == "1" || v == "true";
        } else if (local_is(n, "sheets")) {
            for (auto s : n.children()) {
                // Once a sheet has been found the rest are passed over. An entry leading to
                // another kind of sheet, such as a chart sheet, or to an absent part leaves
                // p.sheet empty, so the search goes on with the next entry.
                if (!local_is(s, "sheet") || !p.sheet.empty()) continue;
                const std::string id = relationship_id(s);
                for (const auto& r : rels) {
                    if (r.id != id || r.external || !type_is(r.type, "worksheet")) continue;
                    if (auto found = zip.find(resolve_target(p.workbook, r.target))) {
                        p.sheet = *found;
                        p.sheet_name = s.attribute("name").value();
                    }
                }
            }
        }
    }
    return p;
}

namespace {

// State shared by the expat callbacks. depth counts the open elements, and rph_depth is nonzero
// while inside a phonetic run. runs, texts and cur belong to the current si and are reset when the
// next one opens.
struct SstState {
    XML_Parser parser;
    SharedStrings* out;
    int depth = 0;
    int rph_depth = 0;
    bool in_si = false, in_t = false;
    int runs = 0, texts = 0;
    std::string cur;
    bool aborted = false;
};

void sst_start(void* p, const char* name, const char** attrs) {
    auto* st = static_cast<SstState*>(XML_GetUserData(static_cast<XML_Parser>(p)));
    ++st->depth;
    const std::string_view ln = local_name(name);
    if (st->depth == 1) {
        const std::string_view full(name);
        const auto colon = full.rfind(':');
        // The prefix is stored with its colon, such as "x:", and stays empty when the root has
        // none.
        if (colon != std::string_view::npos) st->out->prefix = std::string(full.substr(0, colon + 1));
        // Offsets count bytes from the start of the input across chunks, so they can index the
        // part's bytes directly.
        st->out->root_begin = static_cast<size_t>(XML_GetCurrentByteIndex(st->parser));
        st->out->root_open_end = st->out->root_begin + static_cast<size_t>(XML_GetCurrentByteCount(st->parser));
        for (const char** a = attrs; *a; a += 2) {
            st->out->root_attributes.emplace_back(a[0], a[1]);
            // A count that does not parse leaves the field at 0.
            if (!std::strcmp(a[0], "count")) std::from_chars(a[1], a[1] + std::strlen(a[1]), st->out->count);
        }
        return;
    }
    // Everything inside a phonetic run is only counted, so its t elements add neither text nor
    // runs. The opening rPh sets 1, a t inside raises it to 2, and the two end tags bring it back
    // to 0.
    if (st->rph_depth) {
        ++st->rph_depth;
        return;
    }
    if (st->depth == 2 && ln == "si") {
        st->in_si = true;
        st->cur.clear();
        st->runs = st->texts = 0;
    } else if (st->in_si && ln == "rPh") {
        st->rph_depth = 1;
    } else if (st->in_si && ln == "r") {
        ++st->runs;
    } else if (st->in_si && ln == "t") {
        st->in_t = true;
        ++st->texts;
    }
}

void sst_end(void* p, const char* name) {
    auto* st = static_cast<SstState*>(XML_GetUserData(static_cast<XML_Parser>(p)));
    // This must come before the phonetic return, because the start handler raises depth for those
    // elements as well. Otherwise the closing si would not be seen at depth 1.
    --st->depth;
    if (st->rph_depth) {
        --st->rph_depth;
        return;
    }
    const std::string_view ln = local_name(name);
    if (st->depth == 0) {
        const size_t pos = static_cast<size_t>(XML_GetCurrentByteIndex(st->parser));
        st->out->root_close_begin = pos;
        // For an empty root element expat reports the end event with zero bytes, since the start
        // event already covered the whole tag. The closing position then equals root_open_end.
        st->out->root_self_closing = XML_GetCurrentByteCount(st->parser) == 0;
    } else if (st->depth == 1 && ln == "si") {
        st->in_si = false;
        // Escapes are decoded once the whole item is joined. An item is stored even when it is
        // empty, since cells refer to items by position and a gap would shift those after it.
        st->out->items.push_back(decode_xstring(st->cur));
        // An item with one direct t is plain. Two runs with a t each give runs = 2 and texts = 2,
        // so it is not.
        st->out->plain.push_back(st->runs == 0 && st->texts <= 1);
    } else if (ln == "t") {
        st->in_t = false;
    }
}

void sst_text(void* p, const char* s, int len) {
    auto* st = static_cast<SstState*>(XML_GetUserData(static_cast<XML_Parser>(p)));
    // Expat may deliver one text in several pieces, so each is appended. Whitespace between
    // elements is left out because in_t is false there.
    if (st->in_t && !st->rph_depth) st->cur.append(s, static_cast<size_t>(len));
}

void sst_doctype(void* p, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // Stops before any entity can be declared. XML_FALSE makes the stop final, and feed then sees
    // XML_ERROR_ABORTED.
    XML_StopParser(static_cast<XML_Parser>(p), XML_FALSE);
}

}  // namespace

namespace {

// Owns the expat parser and the result for one part. The parser points at st_, which points at
// out_, so the object has to stay in place while parsing. Feed the chunks in order, pass final
// once at the end, and then call take, which moves the result out.
class SstParser {
public:
    SstParser() : parser_(XML_ParserCreate("UTF-8")), st_{parser_, &out_} {
        XML_SetUserData(parser_, &st_);
        // Makes expat pass the parser itself to the handlers, which is why they fetch their state
        // through XML_GetUserData and can stop the parser.
        XML_UseParserAsHandlerArg(parser_);
        XML_SetElementHandler(parser_, sst_start, sst_end);
        XML_SetCharacterDataHandler(parser_, sst_text);
        XML_SetStartDoctypeDeclHandler(parser_, sst_doctype);
    }
    ~SstParser() { XML_ParserFree(parser_); }
    void feed(const char* data, size_t n, bool final) {
        if (XML_Parse(parser_, data, static_cast<int>(n), final) != XML_STATUS_OK) {
            const auto code = XML_GetErrorCode(parser_);
            throw OoxmlError(OoxmlError::Kind::malformed,
                             std::string("共有文字列（sharedStrings.xml）が壊れています: ") +
                                 (code == XML_ERROR_ABORTED ? "DTD を含む XML は読み込めません" : XML_ErrorString(code)));
        }
    }
    SharedStrings take() { return std::move(out_); }

private:
    SharedStrings out_;
    XML_Parser parser_;
    SstState st_;
};

}  // namespace

SharedStrings parse_shared_strings(std::string_view xml) {
    SstParser p;
    size_t pos = 0;
    // Chunks of 1 MiB keep the length within the int that XML_Parse takes. A 2.5 MiB text is fed
    // as 1, 1 and 0.5 MiB, with the last marked final. The body runs once even for empty input, so
    // that expat reports it as an error.
    do {
        const size_t n = std::min<size_t>(xml.size() - pos, 1u << 20);
        p.feed(xml.data() + pos, n, pos + n == xml.size());
        pos += n;
    } while (pos < xml.size());
    return p.take();
}

SharedStrings read_shared_strings(const ZipArchive& zip, const std::string& part, std::string* keep) {
    SstParser p;
    // The size declared in the archive is capped before reserving, so a false figure cannot force
    // a larger allocation than the limit.
    if (keep) keep->reserve(std::min(zip.declared_size(part), kMaxSharedStrings));
    zip.stream_async(part, kMaxSharedStrings, [&](const char* d, size_t n) {
        if (keep) keep->append(d, n);
        p.feed(d, n, false);
    });
    // The callback cannot tell which chunk is the last, so an empty final feed closes the document
    // and exposes a truncated part.
    p.feed("", 0, true);
    return p.take();
}

StyleKinds parse_style_kinds(std::string_view styles_xml) {
    StyleKinds out;
    pugi::xml_document doc;
    auto res = doc.load_buffer(styles_xml.data(), styles_xml.size(), kParseFlags | pugi::parse_doctype);
    if (!res) throw OoxmlError(OoxmlError::Kind::malformed, std::string("スタイル（styles.xml）が壊れています: ") + res.description());
    for (auto n : doc.children())
        if (n.type() == pugi::node_doctype)
            throw OoxmlError(OoxmlError::Kind::malformed, "スタイル（styles.xml）に DTD があります");
    auto root = doc.document_element();
    // Custom formats are gathered in a pass of their own, so the lookup below does not depend on
    // the order of the sections.
    std::vector<std::pair<int, FormatKind>> custom;
    for (auto n : root.children()) {
        if (!local_is(n, "numFmts")) continue;
        for (auto f : n.children())
            if (local_is(f, "numFmt"))
                custom.emplace_back(f.attribute("numFmtId").as_int(-1), format_code_kind(f.attribute("formatCode").value()));
    }
    for (auto n : root.children()) {
        if (!local_is(n, "cellXfs")) continue;
        for (auto xf : list_entries(n, "xf")) {
            const int id = xf.attribute("numFmtId").as_int(0);
            FormatKind k = builtin_format_kind(id);
            // A custom format overrides the built-in kind for the same id, and the last one wins
            // if an id is repeated. A numFmt without an id is stored as -1, so it does not match
            // an xf without one, which counts as 0.
            for (const auto& [cid, ck] : custom)
                if (cid == id) k = ck;
            // One entry is pushed per xf, because a cell's style number is a position in this
            // list.
            out.xf_kind.push_back(k);
        }
    }
    return out;
}

CellValue take_cell_value(RawCell& c, const SharedStrings& sst, const StyleKinds& styles, bool date1904) {
    std::string* text = c.type == "inlineStr" ? (c.has_is ? &c.is_text : &c.v) : c.type == "str" ? &c.v : nullptr;
    // An escape such as _x000D_ starts with "_x", so text without that pair needs no decoding and
    // can be moved. The cell's string must not be used afterwards. Other cells take the copying
    // path.
    if (text && text->find("_x") == std::string::npos) {
        CellValue out;
        out.text = std::move(*text);
        out.has_value = !out.text.empty();
        return out;
    }
    return cell_value(c, sst, styles, date1904);
}

CellValue cell_value(const RawCell& c, const SharedStrings& sst, const StyleKinds& styles, bool date1904) {
    CellValue out;
    const std::string& t = c.type;
    if (t == "s") {
        if (!c.has_v) return out;
        uint64_t idx = 0;
        std::string_view v = c.v;
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
        auto r = std::from_chars(v.data(), v.data() + v.size(), idx);
        // The whole trimmed text must be a number below the item count. With 4 items "3" is
        // accepted, while "4" and "3a" throw.
        if (r.ec != std::errc() || r.ptr != v.data() + v.size() || idx >= sst.items.size())
            throw OoxmlError(OoxmlError::Kind::malformed,
                             "共有文字列の番号が範囲外です（" + column_letters(c.col) + " 列: " + c.v + "）");
        out.text = sst.items[idx];
    } else if (t == "inlineStr") {
        out.text = decode_xstring(c.has_is ? c.is_text : c.v);
    } else if (t == "str") {
        out.text = decode_xstring(c.v);
    } else if (t == "b") {
        if (!c.has_v || c.v.empty()) return out;
        out.text = (c.v == "1" || c.v == "true") ? "TRUE" : "FALSE";
    } else if (t == "e") {
        // Returns early because an error has no text, and the common ending would mark the cell as
        // empty.
        out.has_value = c.has_v && !c.v.empty();
        out.is_error = out.has_value;
        return out;
    } else if (t == "d") {
        bool has_date = false;
        auto text = iso_date_text(c.v, &has_date);
        if (!text) {
            // Text that is not a readable ISO date is kept as written and not flagged as a date.
            out.text = c.v;
        } else {
            out.text = *text;
            out.is_date = has_date;
        }
    } else {
        // Reached by numbers, by cells without a type and by unknown types. A value that does not
        // parse as a number is passed on unchanged.
        if (!c.has_v) return out;
        auto num = parse_number(c.v);
        if (!num) {
            out.text = c.v;
        } else {
            const FormatKind kind = styles.kind(c.style);
            out.text = serial_text(*num, kind, date1904);
            // A date format alone is not enough. Day 1 is the first date in the 1900 system and
            // day 0 in the 1904 system, so 0.5 under a date format is not flagged in the former.
            // The serial must also convert to a calendar date.
            out.is_date = (kind == FormatKind::date || kind == FormatKind::datetime) &&
                          *num >= (date1904 ? 0.0 : 1.0) && serial_to_civil(*num, date1904).has_value();
        }
    }
    // An empty string, even one from the shared strings, counts as no value.
    out.has_value = !out.text.empty();
    return out;
}

}  // namespace picori::ooxml
