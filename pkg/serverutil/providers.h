#pragma once

#include <utility>

#include "pkg/constants/http.h"
#include "pkg/di/container.h"
#include "pkg/serverutil/server.h"

namespace portix::serverutil {

// One registration that provides NewHttpServer and every given registrar constructor, each
// constructor's result joining the group "http_routes".
template <class... Ctors>
di::Option HttpServerProviders(std::pair<Ctors, const char*>... ctors) {
  std::vector<di::Option> list;
  list.push_back(di::Provide(&NewHttpServer, "NewHttpServer"));
  (list.push_back(
       di::Group<constants::RouteRegistrar>("http_routes", std::move(ctors.first), ctors.second)),
   ...);
  return di::Options(std::move(list));
}

}  // namespace portix::serverutil
