// The small XML parts of a package (relationships, content types, the workbook, styles, tables),
// read into a DOM and written back.
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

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

}  // namespace picori::ooxml
