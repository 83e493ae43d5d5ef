#pragma once
// A small value-or-error type. Errors are the human-readable texts that the user or the model
// reads, so they are plain strings; nothing here throws.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zarn {

struct Error {
    std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error.message)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(data_); }
    const T& value() const { return std::get<0>(data_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const { return std::get<1>(data_); }

private:
    std::variant<T, std::string> data_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.message)) {}
    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return *error_; }

private:
    std::optional<std::string> error_;
};

inline Result<void> ok_result() { return Result<void>(); }

// Passes a failure up unchanged: `ZARN_TRY(write_file(...));` returns the callee's error text
// from the calling function, which must answer a Result of any type.
#define ZARN_TRY(expr)                                                          \
    do {                                                                        \
        if (auto zarn_try_result_ = (expr); !zarn_try_result_)                  \
            return ::zarn::make_error(zarn_try_result_.error());                \
    } while (false)

}  // namespace zarn
