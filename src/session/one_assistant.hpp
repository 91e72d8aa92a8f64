// One assistant per user: the first start listens on a socket named for the user and the
// assistant's folder (in the system's abstract socket namespace: no file is made, and the name
// goes with the process); a
// later start asks it to open its page in the browser again and ends, instead of running a
// second, independent assistant.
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
        alone,  // neither was possible (the name held by no assistant of this user): run as before
    };

    // Takes the name of the user's assistant with its folder (where its known hosts live; so
    // a run with another home is another user's), or asks its holder to show its page. With
    // role first the returned object answers later starts until it goes.
    static std::unique_ptr<oneAssistant> claim(const std::string& folder, role& outcome);

    // What a later start asks for: open the page in the browser again. Until it is set, such a
    // start runs alone.
    void onShow(std::function<bool()> show);

    ~oneAssistant();
    oneAssistant(const oneAssistant&) = delete;
    oneAssistant& operator=(const oneAssistant&) = delete;

  private:
    explicit oneAssistant(int listener);
    void answer();

    int listener_ = -1;
    std::mutex mu_;
    std::function<bool()> show_;  // guarded by mu_
    std::thread answering_;
};

}  // namespace qv
