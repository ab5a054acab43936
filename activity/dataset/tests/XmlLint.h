// Runs xmllint, the independent judge of what the binding writes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Jov::XmlBinding::TestSupport {

struct ToolResult {
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

ToolResult RunXmlLint(const std::vector<std::string>& arguments);
// xmllint --noout --schema <xsd> <file>
ToolResult ValidateWithSchema(const std::filesystem::path& xsd, const std::filesystem::path& file);

} // namespace Jov::XmlBinding::TestSupport
