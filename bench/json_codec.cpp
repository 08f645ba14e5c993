// Reading and writing a stream registration body of 1,000 streams with the service's codec, against
// Boost.JSON's parser and serializer on the same text. The codec reads into the model and writes from
// it; Boost.JSON builds and walks a document tree, without binding it to any model.

#include "service/api/json/reader.hpp"
#include "service/api/json/writer.hpp"
#include "tests/support/json_models.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using vq::json::testing::RegisterStreamRequest;

constexpr int stream_count = 1000;

const RegisterStreamRequest& registration() {
    static const RegisterStreamRequest request = vq::json::testing::make_registration(stream_count);
    return request;
}

const std::string& registration_text() {
    static const std::string text = [] {
        std::string written = vq::json::write_json(registration());
        // Both sides must agree on the text before they are timed on it.
        RegisterStreamRequest back{};
        if (vq::json::read_json(back, written) || !(back == registration()) ||
            boost::json::serialize(boost::json::parse(written)).size() != written.size()) {
            std::fputs("registration body does not read back\n", stderr);
            std::abort();
        }
        return written;
    }();
    return text;
}

void read_codec(benchmark::State& state) {
    const std::string& text = registration_text();
    for (auto _ : state) {
        RegisterStreamRequest request{};
        const auto error = vq::json::read_json(request, text);
        benchmark::DoNotOptimize(error);
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(read_codec);

void read_boost_json(benchmark::State& state) {
    const std::string& text = registration_text();
    for (auto _ : state) {
        boost::json::value document = boost::json::parse(text);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(read_boost_json);

// Boost.JSON at its fastest: one parser kept across requests, the tree in a monotonic arena.
void read_boost_json_reused_parser(benchmark::State& state) {
    const std::string& text = registration_text();
    boost::json::parser parser;
    for (auto _ : state) {
        boost::json::monotonic_resource arena;
        parser.reset(&arena);
        parser.write(text);
        boost::json::value document = parser.release();
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(read_boost_json_reused_parser);

void write_codec(benchmark::State& state) {
    const RegisterStreamRequest& request = registration();
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text = vq::json::write_json(request);
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(write_codec);

void write_boost_json(benchmark::State& state) {
    const boost::json::value document = boost::json::parse(registration_text());
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text = boost::json::serialize(document);
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(write_boost_json);

}  // namespace

BENCHMARK_MAIN();
