// Errors are values: an Error carries a chain of context texts (outermost
// first) and an optional kind that callers test for.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace glimmerframe {

enum class ErrorKind {
    Other,
    Io,             // an input/output failure; errno() tells which
    NotPaired,      // the phone is not paired with this computer
    PairingFailed,  // pairing ran and failed; user_text() holds the reason
    LinkEnded,      // a running link ended on the phone's side: it hung up or went quiet
    SettingsNotSaved,  // the outermost text says so; the rest of the chain says why
};

class Error {
public:
    Error() = default;

    // The one way to build an error: a message (fixed or made at run time),
    // an input/output error, or one of the two pairing kinds; callers add
    // context with context().
    static Error message(std::string text, ErrorKind kind = ErrorKind::Other);
    // An input/output error from an errno value ("No such file or directory").
    static Error io(int errnum);
    // An input/output error with its own text.
    static Error io(int errnum, std::string text);
    static Error not_paired();
    static Error pairing_failed(std::string user_text);

    // Wraps this error in a new outermost context text; kind and errno stay.
    Error context(std::string text) &&;
    Error context(std::string text) const &;
    // The same chain and errno under another kind.
    Error with_kind(ErrorKind k) &&;

    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind k) const { return kind_ == k; }
    int errnum() const { return errno_; }

    // The outermost message.
    const std::string& text() const;
    // Every text, outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    // The whole chain joined with ": ".
    std::string to_string() const;

private:
    std::vector<std::string> chain_;
    ErrorKind kind_ = ErrorKind::Other;
    int errno_ = 0;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() & { return std::get<1>(v_); }
    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

    // Adds a context text to the error, if any.
    Result context(std::string text) && {
        if (!ok()) return std::move(error()).context(std::move(text));
        return std::move(*this);
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)) {}

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    Error& error() & { return *err_; }
    const Error& error() const& { return *err_; }
    Error&& error() && { return std::move(*err_); }

    Result context(std::string text) && {
        if (!ok()) return std::move(*err_).context(std::move(text));
        return {};
    }

private:
    std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace glimmerframe

// Propagates an error: GF_TRY(auto x, expr); or GF_TRY_VOID(expr);
#define GF_CONCAT_INNER(a, b) a##b
#define GF_CONCAT(a, b) GF_CONCAT_INNER(a, b)
#define GF_TRY(decl, expr) GF_TRY_IMPL(decl, expr, GF_CONCAT(gf_try_, __LINE__))
#define GF_TRY_IMPL(decl, expr, tmp)                       \
    auto tmp = (expr);                                     \
    if (!tmp.ok()) return std::move(tmp).error();          \
    decl = std::move(tmp).value()
#define GF_TRY_VOID(expr)                                  \
    do {                                                   \
        auto gf_try_v = (expr);                            \
        if (!gf_try_v.ok()) return std::move(gf_try_v).error(); \
    } while (0)
