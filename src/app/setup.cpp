#include "app/setup.h"

namespace zarn {

void run_setup_step(App& app) {
    (void)app;
}

}  // namespace zarn
