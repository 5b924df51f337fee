/*
 * Parses package XML into pugixml trees, looks elements up in them and turns trees or attribute
 * lists back into text. Comments, processing instructions and the declaration are kept as nodes,
 * so saving an edited tree writes them out again. Lookups go by local name, whatever the prefix;
 * list_entries also picks a branch of AlternateContent, with understood and namespace_of judging
 * each Choice. The nodes handed out point into the caller's document, which must outlive them.
 */
#include "internal/ooxml/xml_part.h"

#include <cctype>

#include "internal/ooxml/cell_format.h"
#include "internal/ooxml/zip_archive.h"

namespace picori::ooxml {

namespace {

// parse_doctype is what lets parse_part see a DTD: by default pugixml drops that node silently.
// parse_ws_pcdata_single keeps white space that is an element's whole content, such as a text of
// one space, but not the indentation between elements.
constexpr unsigned kEditParse = pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_declaration |
                                pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype;

struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

pugi::xml_document parse_part(std::string_view xml, const std::string& name) {
    pugi::xml_document doc;
    // pugixml parses a copy, so `xml` may go away afterwards. Empty input fails here too, since a
    // document element is required.
    auto res = doc.load_buffer(xml.data(), xml.size(), kEditParse);
    if (!res) throw OoxmlError(OoxmlError::Kind::malformed, "ブックの部品 " + name + " の XML が壊れています: " + res.description());
    for (auto n : doc.children())
        if (n.type() == pugi::node_doctype)
            throw OoxmlError(OoxmlError::Kind::malformed, "ブックの部品 " + name + " に DTD があります");
    return doc;
}

std::string serialize(const pugi::xml_document& doc) {
    StringWriter w;
    // format_no_declaration only stops pugixml from adding a declaration of its own; one that was
    // parsed is a node of the tree and is still written.
    doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return w.out;
}

std::string prefix_of(const pugi::xml_node& n) {
    std::string_view name = n.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}

pugi::xml_node child_local(const pugi::xml_node& parent, std::string_view name) {
    for (auto c : parent.children())
        if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
    return {};
}

std::string attrs_text(const std::vector<std::pair<std::string, std::string>>& attrs,
                       std::initializer_list<const char*> skip) {
    std::string out;
    for (const auto& [k, v] : attrs) {
        bool skipped = false;
        // Keys are compared whole, prefix and case included.
        for (const char* s : skip) skipped = skipped || k == s;
        if (skipped) continue;
        out += ' ';
        out += k;
        out += "=\"";
        append_xml_escaped(out, v, true);
        out += '"';
    }
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

namespace {

// The namespace a prefix stands for where `n` is.
std::string namespace_of(pugi::xml_node n, const std::string& prefix) {
    const std::string attr = "xmlns:" + prefix;
    // Starts at `n` itself, so the nearest declaration wins. An undeclared prefix gives an empty
    // string, which matches neither schema in understood().
    for (; n; n = n.parent())
        if (auto a = n.attribute(attr.c_str())) return a.value();
    return {};
}

// The extensions of SpreadsheetML and the base schemas are read by Excel and LibreOffice alike.
bool understood(const pugi::xml_node& choice) {
    std::string_view req = choice.attribute("Requires").value();
    if (req.empty()) return false;
    size_t i = 0;
    // Each prefix in the list must resolve to a known namespace: "x14 x15" is cut at 0-3 and 4-7,
    // and one unknown name rejects the whole Choice.
    while (i < req.size()) {
        while (i < req.size() && req[i] == ' ') ++i;
        size_t j = i;
        while (j < req.size() && req[j] != ' ') ++j;
        if (j > i) {
            const std::string ns = namespace_of(choice, std::string(req.substr(i, j - i)));
            if (ns.rfind("http://schemas.microsoft.com/office/spreadsheetml/", 0) != 0 &&
                ns.rfind("http://schemas.openxmlformats.org/", 0) != 0)
                return false;
        }
        i = j;
    }
    return true;
}

}  // namespace

// An entry's position in the result is its number, so a branch adds as many numbers as it has
// matching elements: one xf, an AlternateContent whose branch holds two, then another xf gives 0,
// 1-2 and 3.
std::vector<pugi::xml_node> list_entries(const pugi::xml_node& list, std::string_view name) {
    std::vector<pugi::xml_node> out;
    for (auto n : list.children()) {
        if (n.type() != pugi::node_element) continue;
        const std::string_view ln = local_name(n.name());
        if (ln == name) {
            out.push_back(n);
        } else if (ln == "AlternateContent") {
            pugi::xml_node branch;
            for (auto c : n.children())
                if (c.type() == pugi::node_element && local_name(c.name()) == "Choice" && understood(c)) {
                    branch = c;
                    break;
                }
            // Without a Fallback the branch stays a null node, whose children() is empty, and
            // nothing is added.
            if (!branch) branch = child_local(n, "Fallback");
            for (auto e : branch.children())
                if (e.type() == pugi::node_element && local_name(e.name()) == name) out.push_back(e);
        }
    }
    return out;
}

}  // namespace picori::ooxml
