// The JSON reader on every request model. The first byte chooses the model, the rest is the body.
// Whatever reads without error must write, and the written text must read back to an equal model (not
// to the same text: a map's order is its hash table's). A failed read must format its error over the
// body.

#include "service/api/calibration_models.hpp"
#include "service/api/control_models.hpp"
#include "service/api/developer_models.hpp"
#include "service/api/json/reader.hpp"
#include "service/api/json/writer.hpp"
#include "service/api/stream_models.hpp"
#include "service/api/update_models.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace vq {
namespace {

using RequestModels = std::tuple<BitmapModel, EnableModel, GtInitRequest, QsfpEnableRequest, EyeScanBody,
                                 LatencyRequest, ResetRequest, ClusterInformation, ClusterStateContainer,
                                 UpdateMetadata, RegisterValue, RegisterReadRequest, FlowSendRequest,
                                 RegisterStreamRequest, WireRequest, AutoWireRequest, ValidateRequest,
                                 SyncRequest>;

[[noreturn]] void fault(const char* what, std::string_view body, const std::string& text) {
    std::fprintf(stderr, "%s\nbody: %.*s\nwritten: %s\n", what, static_cast<int>(body.size()), body.data(),
                 text.c_str());
    std::abort();
}

template <class Model>
void read_write_read(std::string_view body) {
    Model model{};
    if (const auto error = json::read_json(model, body)) {
        // The text of a 400 answer: must not read outside the body, whatever the offset.
        const std::string text = json::format_error(error, body);
        if (text.empty()) fault("empty error text", body, text);
        return;
    }
    const std::string written = json::write_json(model);
    Model again{};
    if (const auto error = json::read_json(again, written)) {
        fault(("written text does not read back: " + json::format_error(error, written)).c_str(), body, written);
    }
    if (!(again == model)) fault("written text reads back to another model", body, written);
}

template <std::size_t... I>
void read_as(std::size_t choice, std::string_view body, std::index_sequence<I...>) {
    ((choice == I ? read_write_read<std::tuple_element_t<I, RequestModels>>(body) : void()), ...);
}

}  // namespace
}  // namespace vq

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr std::size_t models = std::tuple_size_v<vq::RequestModels>;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    vq::read_as(data[0] % models, body, std::make_index_sequence<models>{});
    return 0;
}
