#include "internal/ooxml/xml_part.h"

#include <cctype>

#include "internal/ooxml/cell_format.h"
#include "internal/ooxml/zip_archive.h"

namespace picori::ooxml {

namespace {

constexpr unsigned kEditParse = pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_declaration |
                                pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype;

struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

pugi::xml_document parse_part(std::string_view xml, const std::string& name) {
    pugi::xml_document doc;
    auto res = doc.load_buffer(xml.data(), xml.size(), kEditParse);
    if (!res) throw OoxmlError(OoxmlError::Kind::malformed, "ブックの部品 " + name + " の XML が壊れています: " + res.description());
    for (auto n : doc.children())
        if (n.type() == pugi::node_doctype)
            throw OoxmlError(OoxmlError::Kind::malformed, "ブックの部品 " + name + " に DTD があります");
    return doc;
}

std::string serialize(const pugi::xml_document& doc) {
    StringWriter w;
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

}  // namespace picori::ooxml
