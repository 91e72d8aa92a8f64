// One assistant per user: the first start holds a lock in the assistant's own folder and listens
// on a socket beside it; a later start asks it to open its page in the browser again and ends,
// instead of running a second, independent assistant.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qv {

class oneAssistant {
  public:
    enum class role {
        first,       // this process is the user's assistant; later starts come to it
        handedOver,  // a running assistant has opened its page again; this process ends
        alone,       // neither was possible (no folder, an unanswering holder): run as before
    };

    // Takes the lock in folder (made owner-only when missing), or asks its holder to show its
    // page. With role first the returned object answers later starts until it goes.
    static std::unique_ptr<oneAssistant> claim(const std::string& folder, role& outcome);

    // What a later start asks for: open the page in the browser again. Until it is set, such a
    // start runs alone.
    void onShow(std::function<bool()> show);

    ~oneAssistant();
    oneAssistant(const oneAssistant&) = delete;
    oneAssistant& operator=(const oneAssistant&) = delete;

  private:
    oneAssistant(int lock, int listener, std::string socketPath);
    void answer();

    int lock_ = -1;
    int listener_ = -1;
    std::string socketPath_;
    std::mutex mu_;
    std::function<bool()> show_;  // guarded by mu_
    std::thread answering_;
};

}  // namespace qv
