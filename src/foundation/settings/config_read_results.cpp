#include "foundation/settings/config_read_results.hpp"

namespace damvex {

std::atomic<int> config_error_level{0};
Guarded<std::string> config_error_level_mailtext;
std::atomic<bool> config_gelesen_ueber_web_tmp{false};
std::atomic<bool> config_schema_veraltet{false};
std::atomic<bool> config_program_veraltet{false};
Guarded<std::string> startup_previous_program_version;
std::atomic<int> min_entfeuchtungszyklen{0};
std::atomic<double> prozent_auswertung_entfeuchtungszyklen{0.0};
std::atomic<double> feuchtigkeitseintragskonstante{0.0};

}  // namespace damvex
