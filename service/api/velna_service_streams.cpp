// The stream operations of the service object: each client process registers, wires and synchronises
// its own streams, and they leave the card when it ends.
//
// Locks, outermost first: the card's lock, the stream records (the service mutex, under which the
// client manager is used: exclusively where it changes, shared where it is only asked which streams a
// process holds), the stream manager's own (inside the synchronisation only). Nobody waits for a card
// while holding the records: a request takes its card first and the records only around what must
// change together (the card's registry and the records of who holds its streams), so that a request
// on a free card never queues behind one that waits for a busy card, and no request that holds a card
// can wait for a holder of the records that waits for that card. A registration also watches its
// process under the records alone before it waits for the card, so that the process is watched from
// its first attempt on, even one that fails. The clean-up of an ended process takes the records alone
// too: it forgets the process at once, and its streams stay on their cards as orphans until the card's
// sweeper (card_sweepers.hpp) holds the card, or a registration on the card does first, which takes
// them off before it registers, so that a name of the ended process is free for the next. A stream is
// wired, unwired or unregistered only by the process that registered it; any other process is answered
// NOT_REGISTERED for it, and nothing changes.

#include "service/api/card_access.hpp"
#include "service/api/stream_conversions.hpp"
#include "service/api/velna_service_api.hpp"
#include "service/base/error.hpp"
#include "service/base/request_wait.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

namespace vq {
namespace {

// NOT_REGISTERED for each name that the process does not hold on the card; empty when it holds all.
StreamProblems unowned(const ClientManager& clients, int pid, std::string_view serial,
                       const std::vector<std::string>& names) {
    StreamProblems problems;
    for (const std::string& name : names) {
        if (!clients.holds(pid, serial, name)) {
            SPDLOG_ERROR("Stream \"{}\" on {} is not registered by pid {}", name, serial, pid);
            record_problem(problems, name, StreamProblem::NOT_REGISTERED);
        }
    }
    return problems;
}

std::vector<std::string> names_of(const PortAssignments& ports) {
    std::vector<std::string> names;
    names.reserve(ports.size());
    for (const auto& [name, port] : ports) names.push_back(name);
    return names;
}

// What a request that waits for the records in vain is told is busy: "the stream registry is busy:
// stream registration on card VELNA-f44200 in progress".
constexpr std::string_view stream_registry = "the stream registry";

std::string on_card_named(std::string_view activity, std::string_view serial) {
    return fmt::format("{} on card {}", activity, serial);
}

// The service mutex, exclusively or shared, within `wait`, for `activity` on the card `serial`;
// ServiceStoppingError or CardBusyError when it is not had.
std::unique_lock<SharedTimedMutex> records_to_change(SharedTimedMutex& mutex, const LockWait& wait,
                                                     CardOperation operation, std::string_view serial) {
    require_taken(mutex.acquire(wait, on_card_named(card_activity(operation), serial)), stream_registry);
    return std::unique_lock(mutex, std::adopt_lock);
}

std::shared_lock<SharedTimedMutex> records_to_read(SharedTimedMutex& mutex, const LockWait& wait,
                                                   CardOperation operation, std::string_view serial) {
    require_taken(mutex.acquire_shared(wait, on_card_named(card_activity(operation), serial)), stream_registry);
    return std::shared_lock(mutex, std::adopt_lock);
}

// Lets `change` rewire the named streams if the process holds every one of them, which the records say
// under their lock, held shared for the question alone, and the card's datapath follow whatever the
// change answers. The caller holds the card's lock.
template <CardOperation operation, class Change>
auto rewire_own(SharedTimedMutex& records_mutex, const ClientManager& clients, VelnaDevice& device, int pid,
                std::string_view serial, const std::vector<std::string>& names, Change&& change)
    -> decltype(change(device.get_stream_manager())) {
    StreamProblems problems;
    {
        const std::shared_lock records = records_to_read(records_mutex, request_lock_wait(), operation, serial);
        problems = unowned(clients, pid, serial, names);
    }
    if (!problems.empty()) return std::unexpected(std::move(problems));
    auto changed = change(device.get_stream_manager());
    device.update_datapath();
    return changed;
}

}  // namespace

StreamResult VelnaServiceApi::register_streams(std::string serial, RegisterStreamRequest request) {
    const int pid = request.pid;
    {
        // Before the card is looked up or anything is checked: a process is watched from its first
        // attempt on, even one that fails.
        const std::unique_lock records =
            records_to_change(service_mutex, request_lock_wait(), CardOperation::register_streams, serial);
        watch(pid);
    }

    return on_card<CardOperation::register_streams>(device_manager, serial, [&](VelnaDevice& device) -> StreamResult {
        StreamRegistry entries;
        StreamProblems problems;
        std::vector<std::string> names;
        for (auto& [name, stream] : request.streams) {
            std::optional<StreamEntry> entry = to_stream_entry(std::move(stream));
            if (!entry) {
                SPDLOG_ERROR("Invalid DMA description for stream {}", name);
                record_problem(problems, name, StreamProblem::INVALID_DMA);
                continue;
            }
            names.push_back(name);
            entries.emplace(name, std::move(*entry));
        }
        // The stream manager's own problems (a name already taken) wait until these are mended.
        if (!problems.empty()) return std::unexpected(std::move(problems));

        const std::unique_lock records =
            records_to_change(service_mutex, request_lock_wait(), CardOperation::register_streams, serial);
        // Again: the process may have ended while the card was waited for, and been forgotten. It is
        // then refused ("pidfd_open failed"), or a new process with its pid is watched, and the streams
        // registered below are always recorded for a watched process.
        watch(pid);
        // The streams of ended processes go first, so that their names are free again.
        client_manager.remove_orphans(device);
        StreamResult registered = device.get_stream_manager().register_streams(std::move(entries));
        if (registered) {
            for (std::string& name : names) client_manager.track_stream(pid, serial, std::move(name));
        }
        return registered;
    });
}

StreamResult VelnaServiceApi::unregister_streams(std::string serial, std::vector<std::string> names, int pid) {
    return on_card<CardOperation::unregister_streams>(device_manager, serial, [&](VelnaDevice& device) -> StreamResult {
        StreamResult unregistered;
        {
            const std::unique_lock records =
                records_to_change(service_mutex, request_lock_wait(), CardOperation::unregister_streams, serial);
            if (StreamProblems problems = unowned(client_manager, pid, serial, names); !problems.empty()) {
                return std::unexpected(std::move(problems));
            }
            unregistered = device.get_stream_manager().unregister_streams(names);
            // Forgotten before the datapath switches: a switch that fails must not leave the process
            // holding names it no longer has, or its death would take another process's stream of that
            // name.
            if (unregistered) {
                for (std::string& name : names) client_manager.untrack_stream(pid, serial, std::move(name));
            }
        }
        device.update_datapath();
        return unregistered;
    });
}

StreamInfoMap VelnaServiceApi::list_streams(std::string serial, std::optional<StreamView> view) {
    return on_card<CardOperation::list_streams>(device_manager, serial, [view](VelnaDevice& device) {
        StreamInfoMap listing;
        for (const auto& [name, entry] : device.get_stream_manager().list_streams()) {
            if (view == StreamView::wiring && !entry.wire) continue;
            listing.emplace(name, to_stream_info(entry, view));
        }
        return listing;
    });
}

std::optional<StreamInfo> VelnaServiceApi::get_stream(std::string serial, std::string name,
                                                      std::optional<StreamView> view) {
    return on_card<CardOperation::get_stream>(
        device_manager, serial, [&name, view](VelnaDevice& device) -> std::optional<StreamInfo> {
            const StreamEntry* entry = device.get_stream_manager().get_stream(name);
            if (entry == nullptr) return std::nullopt;
            return to_stream_info(*entry, view);
        });
}

// Wiring changes only the caller's own streams. Who holds a stream on the card changes only under the
// card's lock, which the call holds throughout, or when its process has ended: a stream of an ended
// process that is wired meanwhile is unwired again as it leaves the card.

StreamResult VelnaServiceApi::wire_streams(std::string serial, WireRequest request, int pid) {
    return on_card<CardOperation::wire_streams>(device_manager, serial, [&](VelnaDevice& device) {
        return rewire_own<CardOperation::wire_streams>(
            service_mutex, client_manager, device, pid, serial, names_of(request.streams),
            [&](StreamManager& streams) { return streams.wire_streams(request.streams); });
    });
}

StreamResult VelnaServiceApi::unwire_streams(std::string serial, std::vector<std::string> names, int pid) {
    return on_card<CardOperation::unwire_streams>(device_manager, serial, [&](VelnaDevice& device) {
        return rewire_own<CardOperation::unwire_streams>(
            service_mutex, client_manager, device, pid, serial, names,
            [&](StreamManager& streams) { return streams.unwire_streams(names); });
    });
}

AutoWireResult VelnaServiceApi::auto_wire_streams(std::string serial, AutoWireRequest request, int pid) {
    return on_card<CardOperation::auto_wire_streams>(device_manager, serial, [&](VelnaDevice& device) {
        return rewire_own<CardOperation::auto_wire_streams>(
            service_mutex, client_manager, device, pid, serial, request.streams,
            [&](StreamManager& streams) { return streams.auto_wire_streams(request.streams); });
    });
}

StreamResult VelnaServiceApi::validate_streams(std::string serial, ValidateRequest request) {
    return on_card<CardOperation::validate_streams>(device_manager, serial, [&request](VelnaDevice& device) {
        std::unordered_map<std::string, ValidateEntry> expected;
        for (auto& [name, stream] : request.streams) expected.emplace(name, to_validate_entry(std::move(stream)));
        return device.get_stream_manager().validate(expected);
    });
}

void VelnaServiceApi::sync(std::string serial, int pid, std::chrono::steady_clock::time_point arrival) {
    // One wait for the whole request: the card's lock may be held for minutes (a flash update), and the
    // caller allows the synchronisation's wait only once, plus a margin, before it gives up on the
    // service. A lock not had within it answers that the card is busy; a stop meanwhile, that the
    // service is stopping. A caller that said how long it waits (a request sent again after the service
    // turned it away) is answered within that, the far end's wait included.
    const LockWait wait = RequestWait{.budget = sync_wait,
                                      .counted_from = arrival,
                                      .caller_limit = request_wait().caller_limit,
                                      .stop = request_wait().stop}
                              .lock_wait();
    const SyncDeadline deadline = *wait.deadline;
    const std::string activity = on_card_named("synchronisation set-up", serial);
    const auto require = [&](const Acquisition& acquisition, std::string_view lock, std::string_view what) {
        if (acquisition.outcome == LockOutcome::out_of_time) {
            SPDLOG_WARN("Sync for pid {} on {} timed out waiting for {}", pid, serial, lock);
        }
        require_taken(acquisition, what);
    };

    std::vector<std::string> names;
    {
        require(service_mutex.acquire_shared(wait, activity), "the stream records", stream_registry);
        const std::shared_lock service_lock(service_mutex, std::adopt_lock);
        names = client_manager.streams_for(pid, serial);
    }
    // Before the card is looked up: a serial that names no card holds no streams either.
    if (names.empty()) throw StreamNotFoundError(fmt::format("No streams registered for pid {} on {}", pid, serial));

    auto [card_mutex, device] = device_manager.get_device(serial);
    StreamManager& streams = device.get_stream_manager();
    std::uint32_t signature = 0;
    {
        require(card_mutex.acquire(wait, "synchronisation set-up"), "the card's lock", fmt::format("card {}", serial));
        const std::unique_lock card_lock(card_mutex, std::adopt_lock);
        signature = streams.compute_signature(names);
    }
    // The wait for the far end holds neither lock: other requests on the card, a reset and the
    // clean-up of this very process (which ends the wait) go on meanwhile.
    streams.sync_handshake(signature, std::move(serial), pid, deadline);
}

void VelnaServiceApi::watch(int pid) {
    for (const std::string& card : client_manager.ensure_registered(pid, exit_callback(pid))) sweepers.request(card);
}

std::function<void()> VelnaServiceApi::exit_callback(int pid) {
    // Runs on the event-loop thread, which must never see an exception: a clean-up that fails is
    // logged, and the process's streams stay where they are.
    return [this, pid] {
        try {
            // Waits for good, but the records are held only briefly: the process's streams must go.
            static_cast<void>(service_mutex.acquire({}, fmt::format("clean-up after pid {}", pid)));
            const std::unique_lock records(service_mutex, std::adopt_lock);
            for (const std::string& card : client_manager.retire_ended(pid)) sweepers.request(card);
        } catch (const VqError& error) {
            SPDLOG_ERROR("Clean-up after pid {} failed: {}", pid, error.what());
            SPDLOG_ERROR("Stacktrace:\n{}", to_string(error.stacktrace));
        } catch (const std::exception& error) {
            SPDLOG_ERROR("Clean-up after pid {} failed: {}", pid, error.what());
        } catch (...) {
            SPDLOG_ERROR("Clean-up after pid {} failed: unknown exception", pid);
        }
    };
}

void VelnaServiceApi::sweep_card(std::string_view serial, std::stop_token stop) {
    // On the sweeper's thread, which must never see an exception either.
    try {
        auto [card_mutex, device] = device_manager.get_device(serial);
        // Waits for good, however long another operation holds the card: the streams must go, and only
        // this card's sweeper waits. Only the end of the service object ends the wait.
        const std::string_view activity = "clean-up after an ended client";
        if (card_mutex.acquire({.stop = stop}, activity).outcome != LockOutcome::taken) return;
        const std::unique_lock card_lock(card_mutex, std::adopt_lock);
        static_cast<void>(service_mutex.acquire({}, activity));
        const std::unique_lock records(service_mutex, std::adopt_lock);
        client_manager.remove_orphans(device);
    } catch (const std::exception& error) {
        SPDLOG_ERROR("Clean-up of ended clients' streams on {} failed: {}", serial, error.what());
    } catch (...) {
        SPDLOG_ERROR("Clean-up of ended clients' streams on {} failed: unknown exception", serial);
    }
}

}  // namespace vq
