#pragma once

namespace lan {

/// Whether the process runs with administrator rights (Windows: IsUserAnAdmin;
/// Linux: effective user id 0).
bool Elevated();

}  // namespace lan
