#pragma once
// A route's JSON answer as the web layer sends it.

#include "service/responses.hpp"
#include "service/web/response.hpp"

namespace vq {

inline web::Response json_answer(int status, const Returnable& body) {
    return web::Response{.status = status, .content_type = body.content_type(), .body = body.dump()};
}

}  // namespace vq
