// velna-service: reads the command line, sets up logging, builds the service and serves it on TCP and
// on the Unix socket until it is stopped.

#include "emu/service_emulation.hpp"
#include "service/app/application.hpp"
#include "service/app/command_line.hpp"
#include "service/base/error.hpp"
#include "service/app/logging.hpp"
#include "service/app/service_assembly.hpp"
#include "service/app/start_pause.hpp"
#include "service/app/stop_report.hpp"
#include "service/app/stop_signals.hpp"
#include "service/app/write_failure_signals.hpp"
#include "service/device/card_claims.hpp"
#include "service/logs/log_folder_claim.hpp"
#include "service/base/version.hpp"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace {

// Whatever file-creation mask the service is started with, it creates nothing that other users may
// write: its log files, emulated cards and folders are at most 0644 / 0755, and the internal socket
// comes into being without group or other write. Connecting to a Unix socket takes write permission on
// it, so until the socket is given to its group nobody but its owner and root can connect: no
// connection of another user is ever accepted, not even in the moment between the bind and the change
// of its mode. The mask is process-wide, so it is set once, before any thread exists, never changed
// around the bind while other threads create files (Linux would also honour a mode given to the socket
// before its bind, but no documented interface says so). A stricter mask is kept as it is.
void create_nothing_others_may_write() {
    const mode_t started_with = ::umask(S_IWGRP | S_IWOTH);
    ::umask(started_with | S_IWGRP | S_IWOTH);
}

void log_stacktrace_of(const std::exception& error) {
    if (const auto* vq_error = dynamic_cast<const vq::VqError*>(&error)) {
        if (const std::string trace = vq::to_string(vq_error->stacktrace); !trace.empty()) {
            SPDLOG_ERROR("Stacktrace:\n{}", trace);
        }
    }
}

// The start line names the service's version, which depends on no card. Reading the cards' information
// for it also shows at once whether each card answers; one that does not is logged, and the service
// starts all the same, so that it can report on that card and serve the others.
std::string start_line_version(const vq::VelnaServiceApi& api) {
    try {
        return api.get_info().versions.service;
    } catch (const std::exception& error) {
        SPDLOG_ERROR("Cannot read the cards' information at start-up: {}", error.what());
        log_stacktrace_of(error);
        return vq::service::get_version();
    }
}

// The cards this service drives: the driver's in "/dev", or with VELNA_EMULATION_DIR set the emulated
// ones in that folder. Their claims last until the process ends, long after this is gone.
struct ClaimedCards {
    vq::device::CardClaims claims;
    std::unique_ptr<vq::emu::ServiceEmulation> emulation;
    std::filesystem::path device_directory = "/dev";
    // With VELNA_EMULATION_DIR set: the folder of the emulated cards, held while an empty one gets its
    // cards, so that a service started at the same moment neither makes them again nor drives them;
    // released once they are claimed.
    std::filesystem::path emulation_folder;
    std::optional<vq::device::FolderClaim> making;
};

// Claims every card that exists before anything touches it (card_claims.hpp): before the emulation
// opens a card file or discovery a node, before the socket file and the port, which a service that stops
// gives up while it still finishes the card in progress, and before the log files, which rotate when the
// log is set up: a service refused here leaves the log of the one that holds the cards as it is. Throws
// CardHeldError when another service holds one.
void claim_existing_cards(ClaimedCards& cards) {
    const char* folder = std::getenv("VELNA_EMULATION_DIR");
    if (folder == nullptr || *folder == '\0') {
        cards.claims.claim_cards_in(cards.device_directory);
        return;
    }
    cards.emulation_folder = folder;
    cards.making.emplace(folder);
    cards.claims.claim_cards_in(folder, vq::hal::CardNodeKind::emulated_card_file);
}

// With emulation, starts it (which makes the cards of an empty folder) and claims what it made.
void claim_emulated_cards(ClaimedCards& cards) {
    if (!cards.making) return;
    cards.emulation = vq::emu::start_service_emulation(cards.emulation_folder);
    cards.device_directory = cards.emulation->device_directory();
    cards.claims.claim_cards_in(cards.device_directory, vq::hal::CardNodeKind::emulated_card_file);
    cards.making.reset();
}

int run_service(const vq::CommandLineOptions& options) {
    // First, so that a stop is kept from here on, whenever in the start-up it comes.
    vq::StopSignals stop_signals;

    // Outlives the service objects below, and the stop that finishes a card; the claims outlive the process's
    // every other part.
    ClaimedCards cards;
    try {
        claim_existing_cards(cards);
        // Before the log set-up, which moves the folder's files on: a service refused here leaves the log
        // of the one that holds the folder as it is. Until the set-up, the log is the console alone.
        vq::claim_log_folder(options.log_path);
    } catch (const vq::device::CardHeldError& error) {
        SPDLOG_ERROR("Failed to set up the service: {}", error.what());
        return EXIT_FAILURE;
    } catch (const vq::LogFolderHeldError& error) {
        SPDLOG_ERROR("Failed to set up the service: {}", error.what());
        return EXIT_FAILURE;
    }
    const vq::LogSettings log_settings =
        vq::configure_logger(options.log_level, options.log_path, options.no_systemd);
    stop_signals.report_ignored_signals();
    try {
        claim_emulated_cards(cards);
    } catch (const vq::device::CardHeldError& error) {
        SPDLOG_ERROR("Failed to set up the service: {}", error.what());
        return EXIT_FAILURE;
    }

    vq::pause_start_for_tests("cards");
    vq::ServiceObjects service(cards.device_directory, log_settings,
                               cards.emulation ? cards.emulation->sync_speedup() : 1,
                               cards.emulation ? vq::hal::CardNodeKind::emulated_card_file
                                               : vq::hal::CardNodeKind::device_node);

    std::optional<vq::Application> application;
    try {
        application.emplace(options.host, options.port, options.socket_path, options.socket_group);
    } catch (const std::exception& error) {
        SPDLOG_ERROR("Failed to set up the service: {}", error.what());
        log_stacktrace_of(error);
        return EXIT_FAILURE;
    }

    vq::route_every_service(*application, service);

    // A stop that came before this runs here and now: the servers then do not start. The waiting
    // requests are ended first: the servers' wind-up waits for every running request.
    const auto stopping = stop_signals.on_stop([&service, &application](int signal) {
        SPDLOG_INFO("Stopping on signal {}", signal);
        service.stop_every_wait();
        for (const std::string& line : vq::stop_report(service.devices)) SPDLOG_INFO("{}", line);
        application->request_stop();
    });
    vq::pause_start_for_tests("servers");

    SPDLOG_INFO("Starting server version {} on: {}:{}", start_line_version(service.api), options.host, options.port);
    // False when a server could not listen, which it has logged: a start that cannot serve on both its
    // port and its socket fails rather than run half.
    const bool served = application->run_forever();
    SPDLOG_INFO("Velna service exiting...");
    return served ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
    vq::ignore_write_failure_signals();
    create_nothing_others_may_write();
    // Before any thread logs: the lines before the log set-up, which may name what another service or a
    // file holds, are whole records too.
    vq::use_record_logger_by_default();
    const auto parsed =
        vq::parse_command_line(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;

    try {
        return run_service(std::get<vq::CommandLineOptions>(parsed));
    } catch (const std::exception& error) {
        SPDLOG_ERROR("The service failed: {}", error.what());
        log_stacktrace_of(error);
    } catch (...) {
        SPDLOG_ERROR("The service failed with an unknown exception");
    }
    return EXIT_FAILURE;
}
