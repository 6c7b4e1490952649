#include "base/error.h"

#include <cstring>
#include <fstream>
#include <sstream>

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
    Error copy = *this;
    return std::move(copy).context(std::move(text));
}

const std::string& Error::text() const {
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

Error error_from_message(const char* message) { return Error::message(message); }
Error error_from_text(std::string text) { return Error::message(std::move(text)); }
Error io_error(int errnum) { return Error::io(errnum); }

Error io_error_with_message_context(int errnum, const char* context) {
    return Error::io(errnum).context(context);
}

Error io_error_with_context(int errnum, std::string context) {
    return Error::io(errnum).context(std::move(context));
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) { ++i; continue; }
        int len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

Result<std::string> read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error::io(errno ? errno : ENOENT);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return Error::io(EIO);
    std::string text = ss.str();
    if (!is_valid_utf8(text)) return Error::io(EILSEQ, "stream did not contain valid UTF-8");
    return text;
}

}  // namespace glimmerframe
