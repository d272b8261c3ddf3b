/*
 * Checks the fake climate sensors by talking to them over the fake I2C bus with the same command
 * sequences the system uses. A test attaches a model, gives it raw counts or a climate, and reads
 * it through one of three helpers that send the commands, let the fake clock pass and decode the
 * answer. Further tests go below the helpers to the frames, checksums, waiting times and refused
 * commands. Time matters throughout, since a model answers according to how long ago it was
 * commanded. The SHT31 and SHT40 models share address 0x44, so a test that switches between them
 * detaches the old one first.
 */
#include "platform/fake/fake_climate_sensors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "platform/sensor_crc.hpp"
#include "platform/sht4x.hpp"
#include "support/temp_root.hpp"
#include "support/test_thread.hpp"

namespace damvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

static_assert(sensor_crc8(std::array<std::uint8_t, 2>{0xBE, 0xEF}) == 0x92);  // the datasheets' example

// Degrees Celsius and percent relative humidity.
struct Reading {
  double temperature;
  double humidity;
};

// The sensors' command sequences exactly as the system's read functions send them, decoded with
// the system's formulas: each answer is checked against what the model was given.
Reading read_dht20_as_the_system_does(I2c& i2c, Clock& clock, I2cBytes* frame = nullptr) {
  auto bus = i2c.open(1);
  clock.sleep(0.5);
  // The status is read because it belongs to the sequence; its value is not looked at.
  bus->read_byte_data(0x38, 0x71);
  const std::uint8_t start[] = {0x33, 0x00};
  bus->write_i2c_block_data(0x38, 0xAC, start);
  // Longer than the 0.08 s after which the model reports its measurement as done.
  clock.sleep(0.1);
  // Seven bytes: status, five bytes of data, checksum. Neither the busy bit nor the checksum is
  // checked here, so a test that cares about them takes the frame.
  const I2cBytes b = bus->read_i2c_block_data(0x38, 0x71, 7);
  if (frame != nullptr) {
    *frame = b;
  }
  // Humidity and temperature have 20 bits each and share byte 3, whose high half ends the
  // humidity. AB CD E1 gives 0xAB000 + 0xCD0 + 0xE = 0xABCDE.
  const std::uint32_t rh = (b[1] << 12) + (b[2] << 4) + (b[3] >> 4);
  // The low half of byte 3 is the top of the temperature: E1 23 45 gives 0x12345.
  const std::uint32_t rt = ((b[3] & 0x0F) << 16) + (b[4] << 8) + b[5];
  // The divisor is 2 to the power of 20, so half scale, 0x80000, gives 200 * 0.5 - 50 = 50 degrees
  // and 50 %.
  return {200.0 * rt / 1048576 - 50, 100.0 * rh / 1048576};
}

Reading read_sht31_as_the_system_does(I2c& i2c, Clock& clock, I2cBytes* frame = nullptr) {
  auto bus = i2c.open(1);
  clock.sleep(0.5);
  // Starts the periodic mode; without it the model refuses the read-out below.
  bus->write_byte_data(0x44, 0x20, 0x32);
  clock.sleep(0.1);
  const I2cBytes b = bus->read_i2c_block_data(0x44, 0x00, 6);
  if (frame != nullptr) {
    *frame = b;
  }
  // Bytes 2 and 5 are checksums and are passed over. A raw temperature of 0x6666 is 26214, which
  // is 0.4 of 65535, so it gives -45 + 70 = 25 degrees.
  return {-45 + 175.0 * (b[0] * 256 + b[1]) / 65535, 100.0 * (b[3] * 256 + b[4]) / 65535};
}

// The unused frame parameter keeps the signature equal to the other two helpers, so that one
// function pointer type fits all three. The driver does not hand out its raw frame.
Reading read_sht40_as_the_system_does(I2c& i2c, Clock& clock, I2cBytes* = nullptr) {
  // The constructor already talks to the sensor, so a missing or wrong one can throw here, before
  // any measurement.
  Sht4x sensor(i2c, 1, 0x44);
  clock.sleep(0.5);
  const Sht4xMeasurement m = sensor.measure();
  return {m.temperature_c, m.humidity_pct};
}

// Checks the checksum at index at against the two bytes before it, so at must be 2 or more. In an
// SHT31 frame 2 covers the temperature and 5 the humidity.
bool crc_ok(const I2cBytes& frame, std::size_t at) {
  return sensor_crc8(std::span(frame).subspan(at - 2, 2)) == frame[at];
}

class ClimateSensorModelTest : public testing::RootTest {
 protected:
  // Both references lead into root, which belongs to the base class and therefore exists before
  // these members are set.
  FakeI2c& i2c = root.i2c();
  FakeClock& clock = root.clock();
};

TEST_F(ClimateSensorModelTest, RawFramesDecodeToDegreesAndPercentFromZeroToFullScale) {
  using Read = Reading (*)(I2c&, Clock&, I2cBytes*);
  struct Case {
    const char* sensor;
    std::uint32_t raw_t;
    std::uint32_t raw_h;
    double t;
    double h;
  };
  // Full scale differs between the sensors: the DHT20 divides by 1048576 and stays one step short
  // of 150 degrees and 100 %, while the others divide by 65535 and reach 130 degrees exactly. The
  // SHT40's humidity formula runs from -6 to 119, so its end points also test the clamping.
  const std::vector<Case> cases = {
      {"DHT20", 0, 0, -50.0, 0.0},
      {"DHT20", 0xFFFFF, 0xFFFFF, 200.0 * 1048575 / 1048576 - 50, 100.0 * 1048575 / 1048576},
      {"DHT20", 0x80000, 0x80000, 50.0, 50.0},
      {"SHT31", 0, 0, -45.0, 0.0},
      {"SHT31", 0xFFFF, 0xFFFF, 130.0, 100.0},
      {"SHT31", 0x6666, 0x8000, -45 + 175.0 * 0x6666 / 65535, 100.0 * 0x8000 / 65535},
      {"SHT40", 0, 0, -45.0, 0.0},             // -6 % held at 0
      {"SHT40", 0xFFFF, 0xFFFF, 130.0, 100.0},  // 119 % held at 100
      {"SHT40", 0x6666, 0x8000, -45 + 175.0 * 0x6666 / 65535, -6 + 125.0 * 0x8000 / 65535},
  };
  for (const Case& c : cases) {
    // Frees both addresses, as consecutive cases put a different or a fresh model on them.
    i2c.detach(0x38);
    i2c.detach(0x44);
    ClimateSensorModel* model = nullptr;
    Read read = nullptr;
    if (std::string_view(c.sensor) == "DHT20") {
      model = &i2c.add<FakeDht20>();
      read = read_dht20_as_the_system_does;
    } else if (std::string_view(c.sensor) == "SHT31") {
      model = &i2c.add<FakeSht31>();
      read = read_sht31_as_the_system_does;
    } else {
      model = &i2c.add<FakeSht40>();
      read = read_sht40_as_the_system_does;
    }
    model->set_raw(c.raw_t, c.raw_h);
    const Reading r = read(i2c, clock, nullptr);
    EXPECT_DOUBLE_EQ(r.temperature, c.t) << c.sensor << " raw " << c.raw_t;
    EXPECT_DOUBLE_EQ(r.humidity, c.h) << c.sensor << " raw " << c.raw_h;
  }
}

TEST_F(ClimateSensorModelTest, SetClimateComesBackWithinTheSensorsResolution) {
  struct Case {
    const char* sensor;
    // Returns a reference by an explicit type; a deduced one would be a copy instead of the
    // attached model.
    std::function<ClimateSensorModel&()> add;
    Reading (*read)(I2c&, Clock&, I2cBytes*);
    // One step of the raw temperature. It serves for the humidity too, whose step is smaller on
    // all three: 100 against 200 for the DHT20, 100 or 125 against 175 for the others.
    double resolution;
  };
  const std::vector<Case> cases = {
      {"DHT20", [&]() -> ClimateSensorModel& { return i2c.add<FakeDht20>(); }, read_dht20_as_the_system_does,
       200.0 / 1048576},
      {"SHT31", [&]() -> ClimateSensorModel& { return i2c.add<FakeSht31>(); }, read_sht31_as_the_system_does,
       175.0 / 65535},
      {"SHT40", [&]() -> ClimateSensorModel& { return i2c.add<FakeSht40>(); }, read_sht40_as_the_system_does,
       175.0 / 65535},
  };
  for (const Case& c : cases) {
    // Just the two SHT models compete for an address; the DHT20 at 0x38 is added once and can
    // stay.
    i2c.detach(0x44);
    ClimateSensorModel& model = c.add();
    // Read before any climate is set, so this pins the temperature of a new model at 20 degrees.
    EXPECT_NEAR(c.read(i2c, clock, nullptr).temperature, 20.0, c.resolution) << c.sensor << " default";
    for (const Reading want : {Reading{21.37, 55.5}, Reading{-12.25, 3.0}, Reading{35.0, 97.25}}) {
      model.set_climate(want.temperature, want.humidity);
      const Reading got = c.read(i2c, clock, nullptr);
      EXPECT_NEAR(got.temperature, want.temperature, c.resolution) << c.sensor;
      EXPECT_NEAR(got.humidity, want.humidity, c.resolution) << c.sensor;
    }
  }
}

TEST_F(ClimateSensorModelTest, FramesCarryTheDatasheetLayoutAndCrc) {
  auto& dht = i2c.add<FakeDht20>();
  // The temperature comes first here but second in the frame. Different digits in each place make
  // a swapped or shifted half byte visible.
  dht.set_raw(0x12345, 0xABCDE);
  I2cBytes frame;
  read_dht20_as_the_system_does(i2c, clock, &frame);
  ASSERT_EQ(frame.size(), 7U);
  EXPECT_THAT(I2cBytes(frame.begin(), frame.begin() + 6), ElementsAre(0x18, 0xAB, 0xCD, 0xE1, 0x23, 0x45));
  // The DHT20 has one checksum over all six bytes, status included, while the SHT31 has one for
  // each pair of data bytes.
  EXPECT_EQ(frame[6], sensor_crc8(std::span(frame).first(6)));

  auto& sht = i2c.add<FakeSht31>();
  sht.set_raw(0xBEEF, 0x1234);
  read_sht31_as_the_system_does(i2c, clock, &frame);
  EXPECT_THAT(frame, ElementsAre(0xBE, 0xEF, 0x92, 0x12, 0x34, sensor_crc8(std::array<std::uint8_t, 2>{0x12, 0x34})));

  // The two models sit at different addresses, so both can be attached and faulty at the same
  // time.
  dht.set_fault(I2cFault::bad_crc);
  sht.set_fault(I2cFault::bad_crc);
  read_dht20_as_the_system_does(i2c, clock, &frame);
  EXPECT_NE(frame[6], sensor_crc8(std::span(frame).first(6)));
  read_sht31_as_the_system_does(i2c, clock, &frame);  // the read ignores the CRC bytes
  EXPECT_FALSE(crc_ok(frame, 2));
  EXPECT_FALSE(crc_ok(frame, 5));
}

TEST_F(ClimateSensorModelTest, Sht40DriverChecksCrcAndReadsTheSerialNumber) {
  auto& sht = i2c.add<FakeSht40>();
  // In hex this is 0x12345678, so exchanged bytes or words would give another number.
  sht.set_serial(305419896);
  Sht4x sensor(i2c, 1, 0x44);
  EXPECT_EQ(sensor.serial_number(), 305419896U);
  sht.set_fault(I2cFault::bad_crc);
  // The plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not stand in one list.
  for (auto call : {+[](Sht4x& s) { s.measure(); }, +[](Sht4x& s) { s.serial_number(); }}) {
    try {
      // With a wrong checksum both calls must throw, and with an Error that is not an I2cError, so
      // that callers can tell damaged data from a failed transfer.
      call(sensor);
      ADD_FAILURE() << "no error";
    } catch (const I2cError&) {
      ADD_FAILURE() << "a CRC error is no bus error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("CRC"));
    }
  }
}

TEST_F(ClimateSensorModelTest, Sht40SpeaksOnlyAfterItsWorkingTimeAndOncePerCommand) {
  i2c.add<FakeSht40>();
  auto bus = i2c.open(1);
  const std::uint8_t reset[] = {0x94};
  const std::uint8_t measure[] = {0xFD};
  bus->write(0x44, reset);
  // The refused command is lost, not queued, which is why it is sent again after the reset time.
  EXPECT_THROW(bus->write(0x44, measure), I2cError);  // still resetting
  clock.sleep(0.001);
  bus->write(0x44, measure);
  EXPECT_THROW(bus->read(0x44, 6), I2cError);  // still measuring
  // 8.3 ms after the command the measurement is ready, and reading it uses it up.
  clock.sleep(0.0083);
  EXPECT_EQ(bus->read(0x44, 6).size(), 6U);
  EXPECT_THROW(bus->read(0x44, 6), I2cError);  // read out already
  EXPECT_THROW(bus->write_read(0x44, measure, 6), I2cError);  // no time to measure
}

TEST_F(ClimateSensorModelTest, Sht31AnswersOnceForEachPeriodicMeasurement) {
  i2c.add<FakeSht31>();
  auto bus = i2c.open(1);
  // A new model does not start measuring by itself.
  EXPECT_THROW(bus->read_i2c_block_data(0x44, 0x00, 6), I2cError);  // not measuring yet
  bus->write_byte_data(0x44, 0x20, 0x32);
  clock.sleep(0.1);
  EXPECT_EQ(bus->read_i2c_block_data(0x44, 0x00, 6).size(), 6U);
  EXPECT_THROW(bus->read_i2c_block_data(0x44, 0x00, 6), I2cError);  // the next one takes 2 s
  clock.sleep(2.0);
  EXPECT_EQ(bus->read_i2c_block_data(0x44, 0x00, 6).size(), 6U);
  // The system starts the periodic mode anew at each read: data 0.1 s later every time.
  for (int i = 0; i < 3; ++i) {
    // Each helper call takes 0.5 + 0.1 = 0.6 s on the clock, less than the 2 s between periodic
    // measurements. Without the restart the second round would find no data.
    EXPECT_NO_THROW(read_sht31_as_the_system_does(i2c, clock));
  }
}

TEST_F(ClimateSensorModelTest, Dht20ReportsBusyUntilItsMeasurementIsDone) {
  auto& dht = i2c.add<FakeDht20>();
  dht.set_raw(0x40000, 0x40000);
  auto bus = i2c.open(1);
  const std::uint8_t start[] = {0x33, 0x00};
  bus->write_i2c_block_data(0x38, 0xAC, start);
  I2cBytes b = bus->read_i2c_block_data(0x38, 0x71, 7);
  // 0x98 is the ready status 0x18 with the busy bit 0x80 set.
  EXPECT_EQ(b[0], 0x98);  // busy and calibrated
  EXPECT_THAT(I2cBytes(b.begin() + 1, b.begin() + 6), ElementsAre(0, 0, 0, 0, 0));  // nothing measured before
  clock.sleep(0.08);
  b = bus->read_i2c_block_data(0x38, 0x71, 7);
  EXPECT_EQ(b[0], 0x18);
  // The top eight of the 20 humidity bits: 0x40000 shifted right by 12 is 0x40.
  EXPECT_EQ(b[1], 0x40);
  // Reading the frame has not used up the status, which can still be read on its own.
  EXPECT_EQ(bus->read_byte_data(0x38, 0x71), 0x18);
}

TEST_F(ClimateSensorModelTest, ModelsNackWhatTheyDoNotKnow) {
  struct Case {
    const char* name;
    std::function<void()> add;
    std::function<void(I2cBus&)> send;
  };
  // Each case sends a command that belongs to another sensor, or the right one with a wrong
  // parameter, to a model at the matching address. The refusal thus comes from the model and not
  // from an empty address.
  const std::vector<Case> cases = {
      {"SHT31 sequence to an SHT40", [&] { i2c.add<FakeSht40>(); },
       [](I2cBus& b) { b.write_byte_data(0x44, 0x20, 0x32); }},
      {"SHT31 read-out to an SHT40", [&] { i2c.add<FakeSht40>(); },
       [](I2cBus& b) { b.read_i2c_block_data(0x44, 0x00, 6); }},
      {"SHT4x soft reset to an SHT31", [&] { i2c.add<FakeSht31>(); },
       [](I2cBus& b) { b.write(0x44, std::array<std::uint8_t, 1>{0x94}); }},
      {"SHT4x measurement to an SHT31", [&] { i2c.add<FakeSht31>(); },
       [](I2cBus& b) { b.write(0x44, std::array<std::uint8_t, 1>{0xFD}); }},
      {"SHT3x command to a DHT20", [&] { i2c.add<FakeDht20>(); },
       [](I2cBus& b) { b.write_byte_data(0x38, 0x20, 0x32); }},
      {"DHT20 trigger with other parameters", [&] { i2c.add<FakeDht20>(); },
       [](I2cBus& b) { b.write_i2c_block_data(0x38, 0xAC, std::array<std::uint8_t, 2>{0x33, 0x01}); }},
  };
  for (const Case& c : cases) {
    i2c.detach(0x38);
    i2c.detach(0x44);
    c.add();
    auto bus = i2c.open(1);
    try {
      c.send(*bus);
      // Reached only if the model accepted the command.
      ADD_FAILURE() << c.name << ": acknowledged";
    } catch (const I2cError& e) {
      // EREMOTEIO is the error Linux I2C drivers commonly report when a device does not
      // acknowledge.
      EXPECT_EQ(e.code(), EREMOTEIO) << c.name;
    }
  }
  // The SHT4x driver meets an SHT31 at its first command.
  i2c.add<FakeSht31>();
  // Address 0x44 is free for the SHT31 because the last case detached it and added a DHT20. The
  // constructor alone must throw; no measurement is asked for.
  EXPECT_THROW(Sht4x(i2c, 1, 0x44), I2cError);
}

TEST_F(ClimateSensorModelTest, AbsentOrFailingSensorFailsTheRead) {
  auto& sht = i2c.add<FakeSht40>();
  for (I2cFault fault : {I2cFault::absent, I2cFault::bus_error}) {
    // Each read builds a new driver, so nothing is carried over from one fault to the next.
    sht.set_fault(fault);
    EXPECT_THROW(read_sht40_as_the_system_does(i2c, clock), I2cError);
  }
  sht.set_fault(I2cFault::none);
  // The same model works again once the fault is cleared; it does not have to be attached anew.
  EXPECT_NO_THROW(read_sht40_as_the_system_does(i2c, clock));
}

TEST_F(ClimateSensorModelTest, ClimateMayBeSetFromAnotherThreadWhileTheSensorIsRead) {
  auto& sht = i2c.add<FakeSht40>();
  auto& dht = i2c.add<FakeDht20>();
  std::atomic<bool> stop{false};
  testing::TestThread room([&] {
    for (int i = 0; !stop; ++i) {
      // The temperature runs through 20 to 24 degrees, which begins at a new model's default.
      // Reads made before the first change therefore also fall within the limits below.
      sht.set_climate(20.0 + i % 5, 50.0 + i % 7);
      dht.set_climate(20.0 + i % 5, 50.0 + i % 7);
    }
  }, [&] { stop = true; });
  for (int i = 0; i < 50; ++i) {
    const Reading a = read_sht40_as_the_system_does(i2c, clock);
    const Reading b = read_dht20_as_the_system_does(i2c, clock);
    // The limits leave 0.1 degrees for the rounding to raw counts. A value mixed from two settings
    // could fall outside them.
    EXPECT_GE(a.temperature, 19.9);
    EXPECT_LE(b.temperature, 24.1);
  }
  // The flag has to be set before the join, because the other thread's loop ends on nothing else.
  stop = true;
  room.join();
}

}  // namespace
}  // namespace damvex
