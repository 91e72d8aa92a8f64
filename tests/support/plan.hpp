// Install plans for tests: made the one way the product makes them, from a selection and the
// session's facts, so a test can only run what the install route would accept.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "install/install_plan.hpp"

struct PlanFacts {
    std::string platform = "ugreen";
    std::string host = "nas.local";
    std::string docker = "/usr/bin/docker";
    std::shared_ptr<qv::imageBundle> images = nullptr;
    std::string token = std::string(64, 'a');
};

// The plan for an accepted selection; a refused one fails the test (and throws out of it).
inline qv::installPlan makePlan(qv::selection sel, PlanFacts f = {}) {
    auto plan = qv::installPlan::make(std::move(sel), {.platform = std::move(f.platform),
                                                       .host = std::move(f.host),
                                                       .docker = std::move(f.docker),
                                                       .images = std::move(f.images),
                                                       .token = std::move(f.token)});
    if (!plan)
        ADD_FAILURE() << "selection refused: " << plan.error().message();
    return std::move(plan).value();
}
