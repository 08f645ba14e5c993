#pragma once
// Everything an application of libvelna needs: find a card, set streams up, synchronise them with the
// DOV controller and tear them down. (The JSON writers of a registration are in
// client/registration_json.hpp.)

#include "client/context.hpp"
#include "client/gpu_aligned_memory.hpp"
#include "client/registration.hpp"
#include "client/rest_service_client.hpp"
#include "client/service_configurator.hpp"
#include "client/stream_errors.hpp"
#include "client/version.hpp"
