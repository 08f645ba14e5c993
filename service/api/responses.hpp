#pragma once
// The bodies that route handlers answer with: JSON text, or the bytes of a zip archive on disk. Each
// carries its content type; the web application sends `dump()` as the body.

#include "service/api/json/writer.hpp"

#include <filesystem>
#include <string>

namespace vq {

class Returnable {
public:
    virtual ~Returnable() = default;

    const std::string& content_type() const noexcept { return content_type_; }
    virtual std::string dump() const = 0;

protected:
    explicit Returnable(std::string content_type) : content_type_(std::move(content_type)) {}
    Returnable(const Returnable&) = default;
    Returnable(Returnable&&) = default;
    Returnable& operator=(const Returnable&) = default;
    Returnable& operator=(Returnable&&) = default;

private:
    std::string content_type_;
};

class JsonReturnable : public Returnable {
public:
    explicit JsonReturnable(std::string json);

    std::string dump() const override;

private:
    std::string json_;
};

class ZipReturnable : public Returnable {
public:
    explicit ZipReturnable(std::filesystem::path path);

    // The whole archive, read when the answer is built; std::runtime_error when it cannot be read.
    std::string dump() const override;

private:
    std::filesystem::path path_;
};

// Every JSON answer, error bodies included, is written through this.
template <class T>
JsonReturnable to_json(const T& value) {
    return JsonReturnable(json::write_json(value));
}

}  // namespace vq
