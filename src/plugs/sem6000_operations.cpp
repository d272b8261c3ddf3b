/*
 * Turns a plug address and a PIN into one short Bluetooth conversation and reduces its outcome to
 * a small result struct or a BLE code. Five of the six operations get an authenticated client from
 * `_connect_and_auth_async`, send their payload through `_command_req_async` and close the client
 * before they return; the PIN reset connects by itself, since it needs no valid PIN. Results start
 * out as failures and turn good only after a checked reply. The switch reuses the measurement
 * request and `_status_reply_relay` to confirm what it did.
 */
#include "plugs/sem6000_operations.hpp"

#include <source_location>
#include <string>

#include "foundation/logs/logs.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "plugs/sem6000_connection.hpp"
#include "plugs/sem6000_protocol.hpp"

namespace damvex {

namespace {

// Rethrows the exception being handled to find out its type, so it may be called only inside a
// catch block; with no active exception the bare `throw` would end the program. The caller's own
// exception is still current afterwards, so a later `throw;` there passes on the original.
bool cancelled_now() {
  try {
    throw;
  } catch (const OperationCancelled&) {
    return true;
  } catch (...) {
    rethrow_if_process_ended();
    return false;
  }
}

// One line of the energy reading's status block: the label padded to 22 characters.
void log_status_line(std::string_view label, const std::string& value,
                     std::source_location where = std::source_location::current()) {
  attach_verboselog("  " + pad_right(label, 22) + value, where);
}

}  // namespace

// The size is tested first, so bytes 0 to 2 are there when they are read. 14 bytes beginning 04 00
// 01 give true, 14 beginning 04 00 00 give false, and 15 bytes give none whatever they hold.
std::optional<bool> _status_reply_relay(std::span<const std::uint8_t> reply) {
  if ((reply.size() != 14 && reply.size() != 16) || reply[0] != 0x04 || reply[1] != 0x00) {
    return std::nullopt;
  }
  return reply[2] == 1;
}

Sem6000Status _ble_device_status_async(BleContext& ctx, std::string_view address, std::optional<std::string_view> pin) {
  const Sem6000Status failed{};
  const Sem6000Connection connection = _connect_and_auth_async(ctx, address, pin);
  if (connection.code != BLE_OK || !connection.client) {
    return failed;
  }
  Sem6000Status status = failed;
  try {
    const Sem6000Bytes reply = _command_req_async(ctx, *connection.client, _payload_measurement());
    if (const std::optional<bool> relay = _status_reply_relay(reply)) {
      status = Sem6000Status{*relay, !*relay, false};
    }
  } catch (...) {
    // Disconnects before the exception is sorted, because both the check for a cancel and the
    // `throw` below can leave this function.
    sem6000_disconnect(connection.client.get());
    if (cancelled_now()) {
      return failed;
    }
    throw;
  }
  sem6000_disconnect(connection.client.get());
  return status;
}

Sem6000Energy _energymeter_async(BleContext& ctx, std::string_view address, std::optional<std::string_view> pin,
                                 bool print_status) {
  const std::string p = "[_energymeter_async] : ";
  const std::string id(address);
  const double began = monotonic_now();
  attach_verboselog(p + "START fuer " + id);
  const Sem6000Connection connection = _connect_and_auth_async(ctx, address, pin);
  if (connection.code != BLE_OK || !connection.client) {
    // A set-up that reports `BLE_OK` without a client becomes `BLE_COMM_ERROR`, so a caller does
    // not see a good code next to a failed reading.
    return {0, false, connection.code == BLE_OK ? BLE_COMM_ERROR : connection.code};
  }
  // Starts as a failure: a reply that is too short only logs and leaves this value as the result.
  Sem6000Energy energy{0, false, BLE_COMM_ERROR};
  try {
    const Sem6000Bytes reply = _command_req_async(ctx, *connection.client, _payload_measurement());
    // The parser throws below 10 bytes; testing here logs the length of the reply instead of an
    // exception.
    if (reply.size() < 10) {
      attach_verboselog(p + "invalid response fuer " + id + " (len=" + std::to_string(reply.size()) + ")");
    } else {
      const Measurement m = _parse_measurement_bytes(reply);
      if (print_status) {
        attach_verboselog(p + "Status:");
        log_status_line("Power:", m.power == 1 ? "on" : "off");
        log_status_line("Voltage:", std::to_string(m.voltage) + " VAC");
        log_status_line("Ampere:", float_text(m.ampere) + " A");
        log_status_line("Watts:", float_text(m.watt) + " W");
        log_status_line("Frequency:", std::to_string(m.frequency) + " Hz");
        log_status_line("Power factor:", m.power_factor);
      }
      // Halves go to the even neighbour: 2.5 W gives 2 and 3.5 W gives 4.
      energy = {static_cast<int>(round_half_even(m.watt)), true, BLE_OK};
    }
  } catch (...) {
    if (cancelled_now()) {
      attach_verboselog(p + "CANCELLED " + id);
      energy = {0, false, BLE_CANCELLED};
    } else {
      attach_verboselog(p + "exception " + current_failure_text() + " fuer " + id);
      energy = {0, false, BLE_COMM_ERROR};
    }
  }
  attach_verboselog(p + "disconnect START " + id);
  sem6000_disconnect(connection.client.get());
  attach_verboselog(p + "END fuer " + id + " (total_dt=" + fixed_decimals(monotonic_now() - began, 3) + "s)");
  return energy;
}

Sem6000Switch _set_onoff_verified_async(BleContext& ctx, std::string_view address,
                                        std::optional<std::string_view> pin, bool on) {
  const std::string p = "[_set_onoff_verified_async] ";
  const std::string id(address);
  const Sem6000Connection connection = _connect_and_auth_async(ctx, address, pin);
  if (connection.code != BLE_OK || !connection.client) {
    return {false, connection.code == BLE_OK ? BLE_COMM_ERROR : connection.code};
  }
  Sem6000Switch result{false, BLE_COMM_ERROR};
  try {
    // An empty reply means the switch command was not answered; the relay is then not read back
    // and the result stays `BLE_COMM_ERROR`.
    if (!_command_req_async(ctx, *connection.client, _payload_switch(on)).empty()) {
      // The plug reports the new relay state only a moment after its answer.
      ctx.token.wait(0.15);
      const std::optional<bool> relay =
          _status_reply_relay(_command_req_async(ctx, *connection.client, _payload_measurement()));
      // No usable status reply and a relay in the other position end alike: `BLE_COMM_ERROR`,
      // though the switch command itself was answered.
      if (relay && *relay == on) {
        result = {true, BLE_OK};
      }
    }
  } catch (...) {
    if (cancelled_now()) {
      result = {false, BLE_CANCELLED};
    } else {
      attach_verboselog(p + current_failure_text() + " fuer " + id);
      result = {false, BLE_COMM_ERROR};
    }
  }
  const double disconnect_began = monotonic_now();
  if (const std::optional<std::string> failure = sem6000_disconnect(connection.client.get())) {
    attach_verboselog(p + "disconnect " + id + ": " + *failure);
  }
  attach_verboselog(p + "disconnect " + id + " dauerte " + fixed_decimals(monotonic_now() - disconnect_began, 3) + "s");
  return result;
}

int _change_pin_try_async(BleContext& ctx, std::string_view address, std::optional<std::string_view> current_pin,
                          std::optional<std::string_view> new_pin) {
  const Sem6000Connection connection = _connect_and_auth_async(ctx, address, current_pin);
  if (connection.code != BLE_OK || !connection.client) {
    return connection.code == BLE_OK ? BLE_COMM_ERROR : connection.code;
  }
  int code = BLE_OK;
  try {
    // The plug answers a PIN change as it answers an authentication: 17 00 00 took it, any other
    // answer of the PIN command refused it.
    code = _auth_reply_code(_command_req_async(ctx, *connection.client, _payload_change_pin(new_pin)));
    if (code == BLE_AUTH_FAILED) {
      attach_verboselog("[_change_pin_try_async]: PIN-Aenderung vom Geraet " + std::string(address) + " abgelehnt");
    } else if (code != BLE_OK) {
      attach_verboselog("[_change_pin_try_async]: keine gueltige Antwort auf die PIN-Aenderung von " +
                        std::string(address));
    }
  } catch (...) {
    code = cancelled_now() ? BLE_CANCELLED : BLE_COMM_ERROR;
  }
  sem6000_disconnect(connection.client.get());
  return code;
}

int _check_sem6000_async(BleContext& ctx, std::string_view address, std::optional<std::string_view> pin) {
  const Sem6000Connection connection = _connect_and_auth_async(ctx, address, pin);
  // Runs after a failed set-up too, when there may be no client, so `sem6000_disconnect` must
  // accept a null pointer.
  sem6000_disconnect(connection.client.get());
  return connection.code;
}

int _reset_pin_async(BleContext& ctx, std::string_view address) {
  // Stands outside the try block, so a failed search is not turned into a communication error.
  const std::optional<BleDevice> device = _get_device_by_address(ctx, address, sem6000_find_timeout_s);
  if (!device) {
    return BLE_DEVICE_NOT_FOUND;
  }
  std::shared_ptr<BleClient> client;
  try {
    // No disconnect callback: a reset is no part of the storm watch.
    client = ctx.central().make_client(*device);
    client->connect(sem6000_connect_timeout_s, ctx.token);
    // Written without response, and no notification is awaited: `BLE_OK` means the frame was sent
    // and the link closed without an error, not that the plug confirmed the reset.
    client->write_without_response(SEM6000_COMMAND_UUID, _sem6000_build_command_frame(_payload_reset_pin()),
                                   ctx.token);
  } catch (...) {
    rethrow_if_process_ended();
    // The client is still null here when `make_client` was the call that failed.
    sem6000_disconnect(client.get());
    return BLE_COMM_ERROR;
  }
  // A failed disconnect counts as a failed reset here, while the other operations keep their
  // result and at most log it.
  return sem6000_disconnect(client.get()) ? BLE_COMM_ERROR : BLE_OK;
}

}  // namespace damvex
