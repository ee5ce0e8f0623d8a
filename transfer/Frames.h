// The two 39-byte frame layouts of the link and their checksums.
#pragma once
