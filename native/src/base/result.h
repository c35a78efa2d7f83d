// Failures are values: a Result holds either a value or the Italian (or system) text
// that will reach the page unchanged.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace pelmora {

struct Error {
    std::string message;
    int code = 0;  // the system's error number, when a system call failed (`sys_error`)
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <class T>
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

    const Error& error() const { return std::get<1>(v_); }
    Error&& take_error() { return std::get<1>(std::move(v_)); }
    const std::string& message() const { return error().message; }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return err_; }
    Error&& take_error() { return std::move(err_); }
    const std::string& message() const { return err_.message; }

private:
    Error err_;
    bool failed_ = false;
};

}  // namespace pelmora

// Early return of the error of an expression that yields a Result.
#define PELMORA_TRY(expr)                                         \
    ({                                                            \
        auto&& pelmora_try_ = (expr);                             \
        if (!pelmora_try_.ok()) return pelmora_try_.take_error(); \
        std::move(pelmora_try_).value();                          \
    })

#define PELMORA_TRY_VOID(expr)                                    \
    do {                                                          \
        auto&& pelmora_try_ = (expr);                             \
        if (!pelmora_try_.ok()) return pelmora_try_.take_error(); \
    } while (0)
