#include "app/setup.h"

#include "desktop/clipboard.h"
#include "desktop/stats_emitter.h"

namespace zarn {

void run_setup_step(App& app) {
    start_polling(app);
    start_stats_emitter(app);
}

}  // namespace zarn
