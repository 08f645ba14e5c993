#pragma once
// The request methods that routes can be registered under. A request may carry any other method; it
// is then answered by the router as a method that no rule takes.

#include <boost/describe/enum.hpp>

namespace vq::web {

// Enumerator names are the methods' names on the wire.
enum class Method { GET, POST, PUT, DELETE };
BOOST_DESCRIBE_ENUM(Method, GET, POST, PUT, DELETE)

}  // namespace vq::web
