/*
 * Defines the "net" error category for this layer's own codes, sorts system and Asio codes into
 * ErrorKind, and builds the text of an Error. An Error holds an error_code with an optional
 * context, or only a message. text() returns the message when there is one. Otherwise it returns
 * the code's reason, prefixed by the context unless the stream ended. kind() hands the code to
 * kindOf.
 */
#include "net/net.h"

#include <asio/error.hpp>

#include <cerrno>

namespace net {
namespace {

class NetCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "net"; }
    std::string message(int value) const override {
        // Each Errc value has a case; any other integer falls through to "unknown error".
        switch (static_cast<Errc>(value)) {
        case Errc::Timeout: return "i/o timeout";
        case Errc::LineTooLong: return "line too long";
        case Errc::Closed: return "use of closed network connection";
        }
        return "unknown error";
    }
};

}  // namespace

const std::error_category& category() {
    // One shared instance is needed because error categories compare by address. Otherwise `ec ==
    // Errc::Timeout` would never match.
    static const NetCategory instance;
    return instance;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

ErrorKind kindOf(const std::error_code& ec) {
    // End of stream is tested first, so it is never read as an errno value.
    if (ec == asio::error::eof) return ErrorKind::EndOfStream;
    if (ec == Errc::Timeout) return ErrorKind::Timeout;
    // Only system and generic codes are read as errno numbers. A code from another category whose
    // value equals EINTR stays Other.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        switch (ec.value()) {
        case EINTR:
        case EAGAIN:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
            return ErrorKind::Temporary;
        default:
            break;
        }
    }
    return ErrorKind::Other;
}

std::string errorText(const std::error_code& ec) {
    if (ec == asio::error::eof) return "EOF";
    return ec.message();
}

Error Error::message(std::string text) {
    Error e;
    e.message_ = std::move(text);
    return e;
}

ErrorKind Error::kind() const { return kindOf(code_); }

std::string Error::text() const {
    if (!*this) return "<nil>";
    if (!message_.empty()) return message_;
    // For example, an end-of-stream Error with the context "read tcp a->b" gives just "EOF".
    if (code_ == asio::error::eof || context_.empty()) return errorText(code_);
    return context_ + ": " + errorText(code_);
}

}  // namespace net
