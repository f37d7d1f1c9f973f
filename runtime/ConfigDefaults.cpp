/*
 * Supplies a settings store with its starting values and turns the camera mode setting into an
 * image geometry and a compression flag. RegisterConfigDefaults loads the table, installs
 * ApplyCameraMode as the load hook and then applies the mode, in that order, because applying
 * reads settings the table must already have provided. The lookups by number and by name share the
 * rows of kModes. The default tables are built once and handed out by constant reference; what
 * changes at run time lives in the store.
 */
#include "runtime/ConfigDefaults.h"

#include "runtime/LinkTable.h"

#include <string>

namespace {

// One camera mode. Its size serves as both image and source size; the calibration size is not kept
// here because it is the same for all modes. The factor is 2 for the modes 640 wide and 1 for
// those 320 wide.
struct ModeRow {
  // Matched exactly against the text of "camera_mode", so after a rename here, settings that hold
  // the old name fall through to the "image_" settings.
  const char* name;
  int32_t width;
  int32_t height;
  int32_t factor;
  bool compression;
};

// Indexed by CameraMode - 1.
constexpr ModeRow kModes[] = {
    {"VGA", 640, 480, 2, true},    {"HVGA", 640, 240, 2, false}, {"QVGA", 320, 240, 1, false},
    {"HHVGA", 640, 120, 2, false}, {"QHVGA", 320, 120, 1, false},
};

std::vector<ConfigDefault> BuildDefaultsTable() {
  // Constants written as float and widened keep the float's rounding: static_cast<double>(0.8f) is
  // about 0.800000012, so writing 0.8 instead would change the value slightly. Some defaults give
  // way as soon as the camera mode is applied: under "HVGA" the image height in the geometry is
  // 240, not the 480 of "image_height", and compression is off although its default here is true.
  std::vector<ConfigDefault> table = {
      {"camera_calib_file", Value(std::string("")), ConfigAccess::RunTimeOnly},
      {"camera_calib_extrinsic_only", Value(false), ConfigAccess::RunTimeOnly},
      {"camera_calib_num_x_grid", Value(8), ConfigAccess::RunTimeOnly},
      {"camera_calib_num_y_grid", Value(6), ConfigAccess::RunTimeOnly},
      {"camera_calib_square_size", Value(25.6), ConfigAccess::RunTimeOnly},
      {"camera_calib_num_images", Value(20), ConfigAccess::RunTimeOnly},
      {"camera_calib_use_rational_model", Value(true), ConfigAccess::RunTimeOnly},
      {"camera_type", Value(std::string("UVCI")), ConfigAccess::User},
      {"camera_specification_0", Value(std::string("")), ConfigAccess::RunTimeOnly},
      {"camera_specification_1", Value(std::string("")), ConfigAccess::RunTimeOnly},
      {"camera_sync_thresh", Value(2000), ConfigAccess::RunTimeOnly},
      {"camera_min_depth", Value(10), ConfigAccess::RunTimeOnly},
      {"camera_max_depth", Value(1000), ConfigAccess::RunTimeOnly},
      {"camera_vertical_flip", Value(false), ConfigAccess::RunTimeOnly},
      {"camera_ideal_max_intensity", Value(170), ConfigAccess::RunTimeOnly},
      {"camera_framerate", Value(57.5), ConfigAccess::RunTimeOnly},
      {"camera_top_boundary", Value(12), ConfigAccess::RunTimeOnly},
      {"camera_bottom_boundary", Value(12), ConfigAccess::RunTimeOnly},
      {"camera_rotate_device_180", Value(false), ConfigAccess::RunTimeOnly},
      {"uvccamera_subtype", Value(std::string("ZE1")), ConfigAccess::User},
      {"uvccamera_gamma", Value(133), ConfigAccess::User},
      {"uvccamera_exposure", Value(50), ConfigAccess::User},
      {"uvccamera_gain", Value(30), ConfigAccess::User},
      {"uvccamera_sharpness", Value(2), ConfigAccess::User},
      {"uvccamera_contrast", Value(127), ConfigAccess::User},
      {"uvccamera_min_shutter", Value(1000), ConfigAccess::User},
      {"uvccamera_max_shutter", Value(6000), ConfigAccess::User},
      {"uvccamera_num_shutter_sample", Value(6), ConfigAccess::User},
      {"uvccamera_shutter_step", Value(1000), ConfigAccess::User},
      {"uvccamera_num_gain_sample", Value(10), ConfigAccess::User},
      {"uvccamera_use_compression", Value(true), ConfigAccess::User},
      {"uvccamera_use_raw_mode", Value(false), ConfigAccess::User},
      {"uvcicamera_vid", Value(61826), ConfigAccess::User},
      {"uvcicamera_pid", Value(3), ConfigAccess::User},
      // The live device: the simulated device in memory instead of the real
      // one, and the recording it streams (empty: its default scene); the
      // folder of the firmware files (empty: the installation's data
      // folder); the authentication secrets, whose defaults are the values the
      // device firmware is built with.
      {"uvcicamera_simulated", Value(false), ConfigAccess::RunTimeOnly},
      {"uvcicamera_simulated_recording", Value(std::string("")), ConfigAccess::RunTimeOnly},
      {"firmware_directory", Value(std::string("")), ConfigAccess::RunTimeOnly},
      {"device_auth_constant", Value(0x2C5E9A17), ConfigAccess::RunTimeOnly},
      {"device_auth_message_bytes", Value(0x3DA7), ConfigAccess::RunTimeOnly},
      {"bmpcamera_path", Value(std::string("")), ConfigAccess::User},
      {"panacamera_gamma", Value(133), ConfigAccess::User},
      {"panacamera_shutter", Value(1030), ConfigAccess::User},
      {"panacamera_gain", Value(200), ConfigAccess::User},
      {"panacamera_min_shutter", Value(30), ConfigAccess::User},
      {"panacamera_max_shutter", Value(1899), ConfigAccess::User},
      {"panacamera_num_shutter_sample", Value(22), ConfigAccess::User},
      {"panacamera_shutter_step", Value(89), ConfigAccess::User},
      {"panacamera_num_gain_sample", Value(10), ConfigAccess::User},
      {"panacamera_com_port", Value(7), ConfigAccess::User},
      {"processing_background_method", Value(1), ConfigAccess::RunTimeOnly},
      {"processing_low_intensity_thresh", Value(15), ConfigAccess::User},
      {"processing_low_intensity_thresh_no_backsub", Value(30), ConfigAccess::RunTimeOnly},
      {"processing_low_intensity_thresh_table_mode", Value(70), ConfigAccess::RunTimeOnly},
      {"dump_default_mode", Value(0), ConfigAccess::RunTimeOnly},
      {"dump_start_frame", Value(0), ConfigAccess::RunTimeOnly},
      {"dump_num_frame", Value(-1), ConfigAccess::RunTimeOnly},
      {"interaction_center_x", Value(0), ConfigAccess::User},
      {"interaction_center_y", Value(200), ConfigAccess::User},
      {"interaction_center_z", Value(0), ConfigAccess::User},
      {"interaction_size_x", Value(200), ConfigAccess::User},
      {"interaction_size_y", Value(200), ConfigAccess::User},
      {"interaction_size_z", Value(200), ConfigAccess::User},
      {"touch_plane_threshold", Value(0.45), ConfigAccess::User},
      {"touch_plane_range", Value(0.25), ConfigAccess::User},
      {"touch_plane_default_border", Value(0.05), ConfigAccess::User},
      {"camera_max_depth_table_mode", Value(400), ConfigAccess::RunTimeOnly},
      {"table_mode_offset_x", Value(-40), ConfigAccess::RunTimeOnly},
      {"table_mode_offset_y", Value(400), ConfigAccess::RunTimeOnly},
      {"debug_enable_synctest", Value(0), ConfigAccess::RunTimeOnly},
      {"debug_synctest_comport", Value(std::string("com3")), ConfigAccess::RunTimeOnly},
      {"debug_synctest_num_bytes", Value(4), ConfigAccess::RunTimeOnly},
      {"debug_synctest_num_leds", Value(14), ConfigAccess::RunTimeOnly},
      {"debug_use_image_viewer", Value(false), ConfigAccess::RunTimeOnly},
      {"camera_mode", Value(std::string("HVGA")), ConfigAccess::User},
      {"image_width", Value(640), ConfigAccess::User},
      {"image_height", Value(480), ConfigAccess::User},
      {"image_source_width", Value(640), ConfigAccess::User},
      {"image_source_height", Value(480), ConfigAccess::User},
      {"image_calib_width", Value(640), ConfigAccess::User},
      {"image_calib_height", Value(480), ConfigAccess::User},
      {"reconstruction_max_gap", Value(static_cast<double>(0.8f)), ConfigAccess::RunTimeOnly},
      {"reconstruction_min_gap", Value(static_cast<double>(0.1f)), ConfigAccess::RunTimeOnly},
      {"reconstruction_max_gap_robust", Value(static_cast<double>(0.4f)), ConfigAccess::RunTimeOnly},
      {"reconstruction_min_gap_robust", Value(static_cast<double>(0.05f)), ConfigAccess::RunTimeOnly},
      {"reconstruction_thinness", Value(static_cast<double>(1.2f)), ConfigAccess::RunTimeOnly},
      {"reconstruction_threshold", Value(12.0), ConfigAccess::RunTimeOnly},
      {"enable_background_shutdown", Value(true), ConfigAccess::User},
      {"led_pulse_interval", Value(0), ConfigAccess::User},
      {"low_resource_mode", Value(false), ConfigAccess::User},
      {"debug_output_level", Value(3), ConfigAccess::RunTimeOnly},
      {"debug_output_mode", Value(std::string("console")), ConfigAccess::RunTimeOnly},
      {"profiling_output_level", Value(1), ConfigAccess::RunTimeOnly},
      {"profiling_output_mode", Value(std::string("none")), ConfigAccess::RunTimeOnly},
      {"websockets_enabled", Value(true), ConfigAccess::User},
      {"websockets_port", Value(6437), ConfigAccess::User},
      {"spheres_overlap_radius", Value(0.4), ConfigAccess::RunTimeOnly},
      {"spheres_overlap_volume", Value(2500), ConfigAccess::RunTimeOnly},
      {"exclusion_box_enabled", Value(false), ConfigAccess::User},
      {"exclusion_box_center_x", Value(0), ConfigAccess::User},
      {"exclusion_box_center_y", Value(0), ConfigAccess::User},
      {"exclusion_box_center_z", Value(0), ConfigAccess::User},
      {"exclusion_box_size_x", Value(0), ConfigAccess::User},
      {"exclusion_box_size_y", Value(0), ConfigAccess::User},
      {"exclusion_box_size_z", Value(0), ConfigAccess::User},
      {"server_connect_ip", Value(std::string("localhost")), ConfigAccess::User},
      {"print_timestamps_in_log", Value(true), ConfigAccess::User},
      {"auto_send_bug_reports", Value(false), ConfigAccess::User},
      {"web_service_url", Value(std::string("https://service.vornex.example/")), ConfigAccess::User},
      {"web_service_ca_file", Value(std::string("")), ConfigAccess::User},
      {"web_service_timeout_ms", Value(30000), ConfigAccess::User},
      {"filtering_enabled", Value(true), ConfigAccess::RunTimeOnly},
      {"filtering_near_dist", Value(1), ConfigAccess::RunTimeOnly},
      {"filtering_far_dist", Value(500), ConfigAccess::RunTimeOnly},
      {"filtering_position_smooth_min", Value(0.3), ConfigAccess::RunTimeOnly},
      {"filtering_position_smooth_max", Value(0.015), ConfigAccess::RunTimeOnly},
      {"filtering_position_adapt_rate", Value(1e-7), ConfigAccess::RunTimeOnly},
      {"filtering_direction_smooth_min", Value(0.025), ConfigAccess::RunTimeOnly},
      {"filtering_direction_smooth_max", Value(0.0001), ConfigAccess::RunTimeOnly},
      {"filtering_direction_adapt_rate", Value(0.025), ConfigAccess::RunTimeOnly},
      {"tracking_classify_threshold", Value(0.9), ConfigAccess::RunTimeOnly},
      {"tracking_transform_angle", Value(0), ConfigAccess::RunTimeOnly},
      {"vorn_user_directory", Value(std::string("")), ConfigAccess::RunTimeOnly},
      // Message links (runtime/LinkTable.h).
      {kLinkKeySeedSetting, Value(kDefaultLinkKeySeed), ConfigAccess::User},
      {kLinkBindInterfaceSetting, Value(std::string(kDefaultLinkBindInterface)), ConfigAccess::User},
  };
  Value::Array screen0;
  for (double d : DefaultScreenCalibration()) screen0.emplace_back(d);
  // Adds "screen_calibration0" to "screen_calibration9". Only the first has numbers; the others
  // start as empty arrays, so their length has to be checked before indexing.
  for (int i = 0; i < 10; ++i) {
    table.push_back({"screen_calibration" + std::to_string(i), i == 0 ? Value(screen0) : Value(Value::Array()),
                     ConfigAccess::User});
  }
  return table;
}

}  // namespace

// Accepts any integer, so the range check comes before the lookup. Mode 4 reads row 3, "HHVGA",
// while 0 or 9 gives "HVGA".
const char* CameraModeName(int32_t mode) {
  if (mode < 1 || mode > 5) return "HVGA";
  return kModes[mode - 1].name;
}

// `mode` must be one of the five enumerators, because its number becomes a row index directly; a
// caller holding a plain integer has to check it first. QVGA, number 3, reads row 2 and gives 320
// x 240 with a factor of 1.
ImageGeometry CameraModeGeometry(CameraMode mode) {
  const ModeRow& row = kModes[static_cast<int32_t>(mode) - 1];
  // Filled by position, so it depends on the order of ImageGeometry's fields: the mode's size
  // twice, then the calibration size, then the factor.
  return ImageGeometry{row.width, row.height, row.width, row.height, 640, 480, row.factor};
}

// Three groups of three: the corner (-150, 50, -100), then 300 along x and 200 along y, which puts
// the opposite corner at (150, 250, -100).
const std::vector<double>& DefaultScreenCalibration() {
  static const std::vector<double> kScreen = {-150, 50, -100, 300, 0, 0, 0, 200, 0};
  return kScreen;
}

// The local static is built at the first call, by one thread while others wait, so the table does
// not depend on the order in which globals are set up.
const std::vector<ConfigDefault>& ConfigDefaultsTable() {
  static const std::vector<ConfigDefault> kTable = BuildDefaultsTable();
  return kTable;
}

void RegisterConfigDefaults(ConfigStore& store) {
  store.ResetToDefaults(ConfigDefaultsTable());
  // The hook works on the store it is handed and captures nothing, so it holds no reference to
  // `store`. Its result is that of ApplyCameraMode.
  store.SetLoadHook([](ConfigStore& loaded) { return ApplyCameraMode(loaded); });
  ApplyCameraMode(store);
}

// For an unknown name this still answers HVGA, while ApplyCameraMode then takes the geometry from
// the "image_" settings. Read the size in use from the store's geometry; do not work it out from
// this result.
CameraMode GetCameraMode(ConfigStore& store) {
  std::string name;
  store.LoadAttribute("camera_mode", name);
  for (int32_t mode = 1; mode <= 5; ++mode) {
    if (name == kModes[mode - 1].name) return static_cast<CameraMode>(mode);
  }
  return CameraMode::HVGA;
}

bool ApplyCameraMode(ConfigStore& store) {
  std::string name;
  if (store.LoadAttribute("camera_mode", name)) {
    // Mode numbers start at 1 and rows at 0. The count of 5 is written out here, in GetCameraMode
    // and in CameraModeName, so a new mode needs all three changed along with kModes and the enum.
    for (int32_t mode = 1; mode <= 5; ++mode) {
      const ModeRow& row = kModes[mode - 1];
      if (name != row.name) continue;
      store.SetImageGeometry(CameraModeGeometry(static_cast<CameraMode>(mode)));
      // The flag follows from the mode, so it is set without being persisted; going from VGA to
      // HVGA turns it from true to false.
      store.SetConfigValue("uvccamera_use_compression", Value(row.compression), /*persist=*/false);
      return true;
    }
  }
  // No known mode: the geometry comes from the "image_" settings, read in
  // this order until one is missing; the size factor stays as it was.
  store.SetConfigValue("uvccamera_use_compression", Value(true), /*persist=*/false);
  // Starting from the current geometry keeps the size factor, and any field not reached below, at
  // its present value.
  ImageGeometry g = store.GetImageGeometry();
  // Pointers into the local copy, paired by index with the keys below, so both lists must keep the
  // same order. The store sees the changes only through SetImageGeometry.
  int32_t* const fields[] = {&g.imageWidth, &g.imageHeight, &g.calibWidth,
                             &g.calibHeight, &g.sourceWidth, &g.sourceHeight};
  const char* const keys[] = {"image_width",       "image_height",       "image_calib_width",
                              "image_calib_height", "image_source_width", "image_source_height"};
  bool all = true;
  // If "image_calib_width" cannot be read, the image size is already new, while the calibration
  // height and the source size keep their earlier values.
  for (int i = 0; i < 6 && all; ++i) all = store.LoadAttribute(keys[i], *fields[i]);
  // Written even after a failed read, so a false result can come with a partly updated geometry.
  store.SetImageGeometry(g);
  return all;
}

// The number goes through CameraModeName, so one outside 1 to 5 is stored as "HVGA" and not
// refused. The setting is written first because ApplyCameraMode works from the stored text. The
// result is that of ApplyCameraMode and says nothing about the save.
bool StoreCameraMode(int32_t mode, bool save, ConfigStore& store) {
  store.SetConfigValue("camera_mode", Value(CameraModeName(mode)), save);
  if (save) store.SaveConfig("configuration");
  return ApplyCameraMode(store);
}
