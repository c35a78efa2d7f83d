// The reads of the first screen, as start-up asks for them (the chat list, the preview
// servers, the settings, the stored lists, the work spaces): the page's entry asks for them before
// the state's and screens' code has loaded, and start-up's own identical calls take the answers.
// Start-up's test holds this list to what it asks.
import type { EarlyCall } from "../backend";

const dataFile = (path: string): EarlyCall => ({ command: "fs_read_bytes", args: { root: null, path } });
const dataFolder = (path: string): EarlyCall => ({
  command: "fs_list",
  args: { root: null, path, recursive: false, after: "" },
});

export const FIRST_SCREEN_READS: readonly EarlyCall[] = [
  dataFile("chats/index.json"),
  { command: "live_list", args: {} },
  dataFile("config.json"),
  dataFolder("assistants"),
  dataFolder("knowledge"),
  dataFolder("skills"),
  dataFolder("tasks"),
  dataFile("spaces.json"),
];
