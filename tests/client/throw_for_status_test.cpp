/*
 * Drives detail::throw_for_status through a table of service answers and checks which error class
 * comes out and its exact message. Each row pairs an HTTP status, a body and the action that was
 * asked for with the expected outcome. The loop makes the call, and kind_of turns a caught error
 * into a Thrown value that can be compared with the row. The rows show that the answer's own
 * status and the action choose the class, while a complete problem document in the body supplies
 * the title, status and detail of the message.
 */
#include "client/rest_service_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

namespace vq::stream {
namespace {

using detail::Action;

const std::string not_found_document =
    R"({"problem":{"type":"urn:problem-type:VQ:UnknownDevice","href":"https://velna.example/errors","title":"Unknown Device",)"
    R"("status":404,"detail":"Failed to find serial: VELNA-000000 in known devices","instance":"urn:serial:VELNA-000000"}})";
// The same body gives different classes: with status 409 it is a SignatureMismatchError on SYNC
// but a StreamIdInUseError on WIRE and QUERY. Under status 500 it is a plain StreamError, though
// the message still reports the 409 from the body.
const std::string mismatch_document =
    R"({"problem":{"type":"t","href":"h","title":"Signature mismatch","status":409,"detail":"expected 1, got 2","instance":"i"}})";
// Lacks only "instance", which is enough for it not to count as a problem document: the message
// falls back to "Unknown Error", the answer's status 410 and the whole body verbatim.
const std::string document_without_instance =
    R"({"problem":{"type":"t","href":"h","title":"Gone","status":410,"detail":"d"}})";
// Sent with status 500, it shows that the message takes 503 from the body. Sent with 503, it shows
// that this status alone does not make a CardBusyError.
const std::string document_with_other_status =
    R"({"problem":{"type":"t","href":"h","title":"Busy","status":503,"detail":"later","instance":"i"}})";
const std::string card_busy_document =
    R"({"problem":{"type":"urn:problem-type:VQ:CardBusy","href":"h","title":"Card Busy","status":503,)"
    R"("detail":"card VELNA-f44200 is busy: FPGA update in progress","instance":"i"}})";
// Expected for a 503 whose body is no problem document. The body's text is dropped: "busy" and an
// empty body give this same message.
const std::string out_of_body_memory =
    "velna service request failed with Service Unavailable (status 503): the service is out of memory for request "
    "bodies (other requests' bodies hold it); nothing was done, try again later";
const std::string problem_map = R"({"h2d3":"ALREADY_REGISTERED"})";

enum class Thrown { Nothing, StreamError, StreamIdInUse, SignatureMismatch, CardBusy };

// The rows are filled by position, so the order of these fields must match the table.
struct StatusCase {
    const char* name;
    int status;
    std::string body;
    Action action;
    Thrown thrown;
    // The complete what() text, not a fragment; it is not compared when the call returns normally.
    std::string message;
};

// typeid compares the exact dynamic type, so a derived error cannot pass for a plain StreamError,
// as it would in a catch clause, and the order of the tests does not matter.
Thrown kind_of(const StreamError& error) {
    if (typeid(error) == typeid(StreamIdInUseError)) return Thrown::StreamIdInUse;
    if (typeid(error) == typeid(SignatureMismatchError)) return Thrown::SignatureMismatch;
    if (typeid(error) == typeid(CardBusyError)) return Thrown::CardBusy;
    if (typeid(error) == typeid(StreamError)) return Thrown::StreamError;
    // Needed because the returned Nothing would otherwise match a row that expects no error.
    ADD_FAILURE() << "unexpected error class " << typeid(error).name();
    return Thrown::Nothing;
}

TEST(ThrowForStatus, MapsEveryAnswerToItsErrorAndMessage) {
    const StatusCase cases[] = {
        {"200", 200, "", Action::QUERY, Thrown::Nothing, ""},
        {"204 empty", 204, "", Action::UNREGISTER, Thrown::Nothing, ""},
        {"299", 299, "ignored", Action::SYNC, Thrown::Nothing, ""},
        {"409 problem map on registration", 409, problem_map, Action::REGISTER, Thrown::StreamIdInUse, problem_map},
        {"409 document on sync", 409, mismatch_document, Action::SYNC, Thrown::SignatureMismatch, "expected 1, got 2"},
        {"409 document on wiring", 409, mismatch_document, Action::WIRE, Thrown::StreamIdInUse, "expected 1, got 2"},
        {"409 on a query", 409, mismatch_document, Action::QUERY, Thrown::StreamIdInUse, "expected 1, got 2"},
        {"404 document", 404, not_found_document, Action::QUERY, Thrown::StreamError,
         "velna service request failed with Unknown Device (status 404): Failed to find serial: VELNA-000000 in known "
         "devices"},
        {"400 empty", 400, "", Action::REGISTER, Thrown::StreamError,
         "velna service request failed with Unknown Error (status 400): "},
        {"document without instance", 410, document_without_instance, Action::QUERY, Thrown::StreamError,
         "velna service request failed with Unknown Error (status 410): " + document_without_instance},
        {"body status differs", 500, document_with_other_status, Action::QUERY, Thrown::StreamError,
         "velna service request failed with Busy (status 503): later"},
        {"409 in the body only", 500, mismatch_document, Action::SYNC, Thrown::StreamError,
         "velna service request failed with Signature mismatch (status 409): expected 1, got 2"},
        {"503 card busy", 503, card_busy_document, Action::SYNC, Thrown::CardBusy,
         "card VELNA-f44200 is busy: FPGA update in progress"},
        // The choice follows the answer's status here too.
        {"card busy with another status", 500, card_busy_document, Action::QUERY, Thrown::StreamError,
         "velna service request failed with Card Busy (status 503): card VELNA-f44200 is busy: FPGA update in "
         "progress"},
        {"503 of another problem", 503, document_with_other_status, Action::QUERY, Thrown::StreamError,
         "velna service request failed with Busy (status 503): later"},
        // The HTTP layer's refusal has no problem detail: the message names its cause.
        {"503 of the HTTP layer", 503, "", Action::REGISTER, Thrown::StreamError, out_of_body_memory},
        {"503 of the HTTP layer with a text", 503, "busy", Action::SYNC, Thrown::StreamError, out_of_body_memory},
        {"plain text", 500, "boom", Action::WIRE, Thrown::StreamError,
         "velna service request failed with Unknown Error (status 500): boom"},
        {"status as text", 500, R"({"problem":{"type":"t","href":"h","title":"T","status":"500","detail":"d","instance":"i"}})",
         Action::QUERY, Thrown::StreamError, "velna service request failed with Unknown Error (status 500): "
         R"({"problem":{"type":"t","href":"h","title":"T","status":"500","detail":"d","instance":"i"}})"},
        {"1xx", 101, "", Action::QUERY, Thrown::StreamError,
         "velna service request failed with Unknown Error (status 101): "},
        {"3xx", 301, "", Action::QUERY, Thrown::StreamError,
         "velna service request failed with Unknown Error (status 301): "},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Only StreamError and its subclasses are caught; another exception leaves the loop and
        // the later rows do not run.
        try {
            detail::throw_for_status(c.status, c.body, c.action);
            // Reached only if nothing was thrown, so a row that expects an error fails here.
            // EXPECT lets the remaining rows run.
            EXPECT_EQ(c.thrown, Thrown::Nothing);
        } catch (const StreamError& error) {
            EXPECT_EQ(kind_of(error), c.thrown);
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace vq::stream
