// A client process for the end-to-end tests, linked to libvelna like any application:
//
//   velna-stream-client <serial> <port> [--hold | --teardown-only | --leave-while-syncing |
//                                        --exit-while-syncing | --exec | --exec-close-on-exec |
//                                        --drop-handlers | --sync-when-told |
//                                        --keep-handlers-until-exit | --concurrent-info[=<calls>]]
//
// sets up an incoming and an outgoing CPU stream on the port of the card (an empty serial picks the
// only card), synchronises them with the DOV controller and tears them down. --hold prints "synced"
// after the synchronisation and waits for standard input to close before tearing down (a test may kill
// it there); --teardown-only only asks to tear down the two streams of that port. --leave-while-syncing
// and --exit-while-syncing leave a synchronisation waiting for the far end and end the process while it
// waits: the first tears the streams down before, the second keeps them. After the synchronisation,
// --exec replaces the program, without a teardown, by a shell that prints "running" and waits for
// standard input to close; --exec-close-on-exec does the same after marking every descriptor but the
// standard ones close-on-exec, the card's node among them; --drop-handlers drops the card's handlers
// without a teardown, prints "dropped" and waits for standard input to close. --sync-when-told prints
// "set up" once the streams are set up and synchronises when standard input closes (a test may make the
// card busy in between). A synchronisation that fails prints "sync failed: " and the error first, or
// "sync failed, card busy: " for a card that stayed busy.
// --keep-handlers-until-exit keeps the card's handlers in a static, as an application may for its whole
// run, sets up only the incoming stream and returns from main without a teardown: the handlers go at
// exit. --concurrent-info asks the service for its cards from 1000 threads at once (from as many as
// --concurrent-info=<calls> says, 1 to 1000), prints how many calls ended each way ("results 1000",
// "card busy 0", "other answers 0", "whole-request limit 0", "kept closing 0", "other failures 0", a
// line each) and fails with the first error when any call failed (the serial and port are not used).
//
// Exit status: 0 done, 2 usage, 3 service unreachable, 4 signature mismatch, 5 refused by the service
// (409), 6 any other error answer of the service, 7 any other failure (driver, memory), 8 card busy.

#include <velna.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <exception>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t ring_bytes = 64 * 1024;

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};
using Pages = std::unique_ptr<std::uint32_t, FreeDeleter>;

Pages pages(std::uint64_t bytes) { return Pages(static_cast<std::uint32_t*>(std::aligned_alloc(4096, bytes))); }

// For --keep-handlers-until-exit: destroyed at exit, after main has returned, the stream's memory last.
alignas(4096) std::uint32_t kept_ring[ring_bytes / sizeof(std::uint32_t)];
alignas(4096) std::uint32_t kept_producer_index[4096 / sizeof(std::uint32_t)];
std::optional<vq::stream::DeviceHandlers> kept_handlers;

void wait_for_input_to_close() {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
}

// As a library that opened the card's node close-on-exec would have it.
void close_on_exec_beyond_standard_descriptors() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int descriptor = std::stoi(entry.path().filename().string());
        if (descriptor > STDERR_FILENO) ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    }
}

void tear_down(vq::stream::Configurator& configurator, std::uint16_t port) {
    configurator.teardown_stream(port, vq::StreamDirection::INCOMING);
    configurator.teardown_stream(port, vq::StreamDirection::OUTGOING);
}

// Starts two synchronisations at once and returns when the service has refused one of them because the
// other waits for the far end; that one is left waiting on its thread.
void leave_a_sync_waiting(vq::stream::Configurator& configurator) {
    struct Refusal {
        std::mutex mutex;
        std::condition_variable seen;
        bool refused = false;
    };
    auto refusal = std::make_shared<Refusal>();
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::thread([&configurator, refusal] {
            try {
                configurator.sync();
            } catch (const vq::stream::StreamError& error) {
                if (std::string(error.what()).find("a different sync is in progress") == std::string::npos) return;
                std::lock_guard lock(refusal->mutex);
                refusal->refused = true;
                refusal->seen.notify_all();
            }
        }).detach();
    }
    std::unique_lock lock(refusal->mutex);
    refusal->seen.wait(lock, [&] { return refusal->refused; });
}

// How each call of many ended: with the service's answer (its result, the card busy, or another error
// answer) or without one (the library's whole-request limit ran out, or the service kept closing the
// connection until it did, or anything else).
struct CallOutcomes {
    std::atomic<int> results{0};
    std::atomic<int> card_busy{0};
    std::atomic<int> other_answers{0};
    std::atomic<int> whole_request_limit{0};
    std::atomic<int> kept_closing{0};
    std::atomic<int> other_failures{0};

    void count_current_exception() {
        try {
            throw;
        } catch (const vq::stream::CardBusyError&) {
            ++card_busy;
        } catch (const vq::stream::ServiceUnavailableError& error) {
            const std::string message = error.what();
            if (message.find("kept closing the connection") != std::string::npos) {
                ++kept_closing;
            } else if (message.find("within the whole-request limit") != std::string::npos) {
                ++whole_request_limit;
            } else {
                ++other_failures;
            }
        } catch (const vq::stream::StreamError&) {
            ++other_answers;
        } catch (...) {
            ++other_failures;
        }
    }
};

// The most threads --concurrent-info starts, and how many unless told.
constexpr int most_concurrent_calls = 1000;

// Many threads of one application, each with a call to the service, all at once: more connections than
// the service takes at a time. Prints how many calls ended each way, one count a line.
int ask_for_cards_from_many_threads(int threads) {
    std::latch ready(threads);
    CallOutcomes outcomes;
    std::mutex mutex;
    std::exception_ptr first_failure;
    std::vector<std::thread> callers;
    callers.reserve(threads);
    for (int i = 0; i < threads; ++i) {
        callers.emplace_back([&] {
            ready.arrive_and_wait();
            try {
                vq::stream::get_service_client().get_info();
                ++outcomes.results;
            } catch (...) {
                outcomes.count_current_exception();
                std::lock_guard lock(mutex);
                if (!first_failure) first_failure = std::current_exception();
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    std::cout << "results " << outcomes.results << "\ncard busy " << outcomes.card_busy << "\nother answers "
              << outcomes.other_answers << "\nwhole-request limit " << outcomes.whole_request_limit
              << "\nkept closing " << outcomes.kept_closing << "\nother failures " << outcomes.other_failures
              << std::endl;
    if (first_failure) std::rethrow_exception(first_failure);
    return 0;
}

// How many calls --concurrent-info makes: the most for the bare mode, a count from 1 to the most for
// --concurrent-info=<calls>; none for any other mode.
std::optional<int> concurrent_calls(const std::string& mode) {
    constexpr std::string_view concurrent_info = "--concurrent-info";
    if (mode == concurrent_info) return most_concurrent_calls;
    const std::string prefix = std::string(concurrent_info) + "=";
    if (!mode.starts_with(prefix) || mode.size() == prefix.size() || mode.size() > prefix.size() + 4) return {};
    const std::string count = mode.substr(prefix.size());
    if (count.front() == '0' || count.find_first_not_of("0123456789") != std::string::npos) return {};
    const int calls = std::stoi(count);
    if (calls > most_concurrent_calls) return {};
    return calls;
}

int run(const std::string& serial, std::uint16_t port, const std::string& mode) {
    if (const std::optional<int> calls = concurrent_calls(mode)) return ask_for_cards_from_many_threads(*calls);
    if (mode == "--keep-handlers-until-exit") {
        kept_handlers = vq::stream::make_device_handlers(serial);
        kept_handlers->configurator->setup_incoming_stream(port, vq::StreamType::CPU, kept_producer_index, kept_ring,
                                                           ring_bytes, 64, 4096, {{vq::signature::ValueType::INT, 16}});
        return 0;
    }
    vq::stream::DeviceHandlers card = vq::stream::make_device_handlers(serial);
    if (mode == "--teardown-only") {
        tear_down(*card.configurator, port);
        return 0;
    }
    const Pages incoming_ring = pages(ring_bytes);
    const Pages outgoing_ring = pages(ring_bytes);
    const Pages producer_index = pages(4096);
    const std::vector<vq::signature::SignatureEntry> signature{{vq::signature::ValueType::INT, 16}};
    card.configurator->setup_incoming_stream(port, vq::StreamType::CPU, producer_index.get(), incoming_ring.get(),
                                             ring_bytes, 64, 4096, signature);
    const vq::stream::OutgoingStream outgoing = card.configurator->setup_outgoing_stream(
        port, vq::StreamType::CPU, outgoing_ring.get(), ring_bytes, 64, 4096, signature);
    if (mode == "--leave-while-syncing" || mode == "--exit-while-syncing") {
        leave_a_sync_waiting(*card.configurator);
        if (mode == "--leave-while-syncing") tear_down(*card.configurator, port);
        // Ends with the synchronisation still waiting on its thread.
        std::_Exit(0);
    }
    if (mode == "--sync-when-told") {
        std::cout << "set up" << std::endl;
        wait_for_input_to_close();
    }
    try {
        card.configurator->sync();
    } catch (const vq::stream::CardBusyError& error) {
        std::cout << "sync failed, card busy: " << error.what() << std::endl;
        throw;
    } catch (const vq::stream::StreamError& error) {
        // Told at once: on the way out the handlers unregister the streams, which waits for the card
        // as any request does.
        std::cout << "sync failed: " << error.what() << std::endl;
        throw;
    }
    if (mode == "--exec" || mode == "--exec-close-on-exec") {
        if (mode == "--exec-close-on-exec") close_on_exec_beyond_standard_descriptors();
        ::execl("/bin/sh", "sh", "-c", "echo running; exec cat >/dev/null", static_cast<char*>(nullptr));
        std::perror("exec /bin/sh");
        return 7;
    }
    if (mode == "--drop-handlers") {
        card = {};
        std::cout << "dropped" << std::endl;
        wait_for_input_to_close();
        return 0;
    }
    if (mode == "--hold") {
        std::cout << "synced" << std::endl;
        wait_for_input_to_close();
    }
    tear_down(*card.configurator, port);
    ::munmap(outgoing.doorbell_mapping, outgoing.doorbell_mapping_length);
    ::munmap(outgoing.state_mapping, outgoing.state_mapping_length);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 4 ? argv[3] : "";
    const std::set<std::string> modes{"--hold",          "--teardown-only", "--leave-while-syncing",
                                      "--exit-while-syncing", "--exec", "--exec-close-on-exec",
                                      "--drop-handlers", "--sync-when-told", "--keep-handlers-until-exit"};
    if ((argc != 3 && argc != 4) || (argc == 4 && !modes.contains(mode) && !concurrent_calls(mode))) {
        std::cerr << "usage: velna-stream-client <serial> <port> [--hold | --teardown-only | --leave-while-syncing | "
                     "--exit-while-syncing | --exec | --exec-close-on-exec | --drop-handlers | --sync-when-told | "
                     "--keep-handlers-until-exit | --concurrent-info[=<calls>]]\n";
        return 2;
    }
    char* end = nullptr;
    const unsigned long port = std::strtoul(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || port > 1023) {
        std::cerr << "port must be a number from 0 to 1023\n";
        return 2;
    }
    try {
        return run(argv[1], static_cast<std::uint16_t>(port), mode);
    } catch (const vq::stream::ServiceUnavailableError& error) {
        std::cerr << error.what() << '\n';
        return 3;
    } catch (const vq::stream::SignatureMismatchError& error) {
        std::cerr << error.what() << '\n';
        return 4;
    } catch (const vq::stream::StreamIdInUseError& error) {
        std::cerr << error.what() << '\n';
        return 5;
    } catch (const vq::stream::CardBusyError& error) {
        std::cerr << error.what() << '\n';
        return 8;
    } catch (const vq::stream::StreamError& error) {
        std::cerr << error.what() << '\n';
        return 6;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 7;
    }
}
