// Entry point of the setup assistant.
#include "session/startup.hpp"

int main(int argc, char** argv) {
    return qv::runAssistant(argc, argv);
}
