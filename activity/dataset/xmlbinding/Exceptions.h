// Exceptions of the data-set binding. Callers turn them into result codes at their action entries
// (the network check and the data-set reader map them differently), so every failure of the binding
// is one of these classes, all derived from Exception. Messages are UTF-8.
#pragma once

#include <stdexcept>
#include <string>

namespace Jov::XmlBinding {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// Internal errors of the binding.
class Error : public Exception {
public:
    using Exception::Exception;
};

// Failures of the XML layer that are neither a source nor a target problem.
class CXmlException : public Exception {
public:
    using Exception::Exception;
};

// An operation that the object's state does not allow: reading a missing attribute, an index past the
// last child, a document without root element.
class InvalidOperationException : public Exception {
public:
    using Exception::Exception;
};

// Loading failed: the source could not be read or is not a well-formed data-set document.
class DataSourceUnavailableException : public Exception {
public:
    using Exception::Exception;
};

// Saving failed: the target could not be written or the document could not be serialised.
class DataTargetUnavailableException : public Exception {
public:
    using Exception::Exception;
};

} // namespace Jov::XmlBinding
