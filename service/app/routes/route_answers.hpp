#pragma once
// What every route answers with: an empty 200, or a body and its content type (200 unless told). A handler
// builds its whole answer before it returns, so a failure never follows a partial answer.

#include "service/api/responses.hpp"
#include "service/web/response.hpp"

namespace vq::routes {

inline web::Response empty_answer() { return web::Response{.status = 200}; }

inline web::Response answer_with(const Returnable& body, int status = 200) {
    return web::Response{.status = status, .content_type = body.content_type(), .body = body.dump()};
}

template <class T>
web::Response json_answer(const T& result) {
    return answer_with(to_json(result));
}

}  // namespace vq::routes
