// Install plans for tests: made the one way the product makes them, from a selection and the
// session's facts, so a test can only run what the install route would accept.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "install/install_plan.hpp"
#include "install/survey.hpp"

struct PlanFacts {
    std::string platform = "ugreen";
    std::string host = "nas.local";
    std::shared_ptr<qv::imageBundle> images = nullptr;
    std::string token = std::string(64, 'a');
};

// The plan for an accepted selection; a refused one fails the test (and throws out of it).
inline qv::installPlan makePlan(qv::selection sel, PlanFacts f = {}) {
    const auto platform = qv::parsePlatform(f.platform);
    if (!platform)
        ADD_FAILURE() << "unknown make: " << f.platform;
    auto plan = qv::installPlan::make(std::move(sel),
                                      {.platform = platform.value_or(qv::nasPlatform::ugreen),
                                       .host = std::move(f.host),
                                       .images = std::move(f.images),
                                       .token = std::move(f.token)});
    if (!plan)
        ADD_FAILURE() << "selection refused: " << plan.error().message();
    return std::move(plan).value();
}

// What a survey of the plan would find on a NAS that keeps the default install root; device is
// the graphics device offered, or empty.
inline qv::surveyFindings foundFor(const qv::installPlan& plan, std::string device = {}) {
    return {plan.record().Project, std::move(device)};
}
