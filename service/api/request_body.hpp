#pragma once
// How a route handler reads its JSON body: into a value-initialised model; a body that cannot be read
// is answered 400 and the operation is never called.

#include "service/api/json/reader.hpp"
#include "service/api/application_errors.hpp"

#include <string_view>

namespace vq {

template <class T>
T read_json_body(std::string_view body) {
    T model{};
    if (const auto error = json::read_json(model, body)) throw JsonError(body, error, 400);
    return model;
}

}  // namespace vq
