// Beast plumbing shared by the daemon's two listeners and the two clients.
#pragma once
