/*
 * Fills Sites by position, so the four settings must keep this order.
 */
#include "web/sites.hpp"

#include "build_settings.hpp"

namespace web {

Sites Sites::from_build() {
    return Sites{build::app_site, build::account_site, build::download_site, build::relay_endpoint};
}

}  // namespace web
