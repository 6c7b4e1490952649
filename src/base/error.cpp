/*
 * Builds errors and keeps their chain of texts. The factories go through message(), which stores
 * the first text; context() then puts each wider text in front, so text() gives the outermost one
 * and to_string() reads from there down to the cause.
 */
#include "base/error.h"

#include <cstring>

namespace glimmerframe {

Error Error::message(std::string text, ErrorKind kind) {
    Error e;
    e.chain_.push_back(std::move(text));
    e.kind_ = kind;
    return e;
}

Error Error::io(int errnum) { return io(errnum, std::strerror(errnum)); }

Error Error::io(int errnum, std::string text) {
    Error e = message(std::move(text), ErrorKind::Io);
    e.errno_ = errnum;
    return e;
}

Error Error::not_paired() {
    return message("this phone isn't paired with this computer", ErrorKind::NotPaired);
}

Error Error::pairing_failed(std::string user_text) {
    return message(std::move(user_text), ErrorKind::PairingFailed);
}

Error Error::context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
}

Error Error::context(std::string text) const& {
    // Works on a copy, so the error it is called on keeps its own chain.
    Error copy = *this;
    return std::move(copy).context(std::move(text));
}

Error Error::with_kind(ErrorKind k) && {
    kind_ = k;
    return std::move(*this);
}

const std::string& Error::text() const {
    // The function returns a reference, so an error with no texts needs a string that outlives the
    // call.
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
}

std::string Error::to_string() const {
    std::string out;
    for (const auto& t : chain_) {
        if (!out.empty()) out += ": ";
        out += t;
    }
    return out;
}

}  // namespace glimmerframe
