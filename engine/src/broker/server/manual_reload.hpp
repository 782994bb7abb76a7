#pragma once
// The manual reload trigger of hot reload: a channel of empty values, each of
// which asks the configuration change listener to re-read the watched file at
// once instead of waiting for its modification time to move.
//
//   ManualReloadTrigger reload = broker.manual_reload_trigger();  // before run()
//   reload.try_send({});                                           // from any thread
//
// The channel holds one request: a request made while another is still
// queued is merged into it (try_send answers Full), as both would read the
// same file. Once every trigger is gone the listener stops waiting for them.

#include "runtime/channel.hpp"

#include <variant>

namespace quenlo::broker::server {

using ManualReload = runtime::Channel<std::monostate>;
using ManualReloadTrigger = ManualReload::Sender;
using ManualReloadReceiver = ManualReload::Receiver;

}  // namespace quenlo::broker::server
