// The journal of one program run.
#include "journal/session.h"

namespace kelm::journal {

JournalSession::JournalSession(const Location& location, Origin origin, WriterSettings settings) {
    if (location.kind == Location::Kind::Off) return;
    // The program's own file is the student's: it keeps the verdicts only. An instructor's PostgreSQL
    // journal, which the student cannot read, keeps the details too.
    settings.detail = location.kind == Location::Kind::Postgres ? Detail::Full : Detail::Verdicts;
    writer_ = std::make_unique<JournalWriter>(location, std::move(settings));
    recorder_ = std::make_unique<RoadRecorder>(std::move(origin), *writer_);
}

JournalSession::~JournalSession() {
    close();
}

RoadLog& JournalSession::log() {
    return recorder_ ? static_cast<RoadLog&>(*recorder_) : nullRoadLog();
}

void JournalSession::endOpenRoad(EndKind how, std::string detail) {
    if (recorder_) recorder_->endOpenRoad(how, std::move(detail));
}

std::string JournalSession::close() {
    if (closed_ || !writer_) return {};
    closed_ = true;
    // A road still open here was cut off by something the dialog did not see end.
    endOpenRoad(EndKind::Interrupted, "the program stopped");
    return writer_->close();
}

}  // namespace kelm::journal
