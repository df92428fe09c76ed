/*
 * Fills Sites from the build's constants, in member order.
 */
#include "model/sites.hpp"

#include "build_settings.hpp"

namespace model {

Sites Sites::from_build() {
    return Sites{build::app_site, build::account_site, build::download_site, build::relay_endpoint};
}

}  // namespace model
