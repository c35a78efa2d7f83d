// The stored lists the screens show: assistants, knowledge bases, skills, chats and tasks.
import { loadAssistants } from "../../storage/assistants";
import {
  chatIndexKnown,
  loadChatIndex,
  watchChatIndex,
  withIndexChange,
  type ChatIndexChange,
} from "../../storage/chats";
import type { ChatSummary } from "../../storage/records";
import { loadKnowledgeBases } from "../../storage/knowledge";
import { listSkillFolders } from "../../tools/skills";
import { loadTasks } from "../tasks/taskStore";
import type { ControllerContext } from "./controllerContext";
import type { AppActions } from "./types";
import { watchDamagedRecords } from "../../storage/damaged";
import { messages } from "../../texts/index";
import { showToast } from "../layout/toastQueue";

/** How long the notice of a damaged record stays: long enough to note the file's name. */
const DAMAGED_MS = 20_000;

export type RecordActions = Pick<
  AppActions,
  "reloadAssistants" | "reloadKnowledge" | "reloadSkills" | "reloadChats" | "reloadTasks"
> & {
  /**
   * Reads the chat list; what it gives shows the list (start-up shows it once the first screen
   * is drawn). Given `until`, nothing is asked for before `until` has settled: a long list's
   * file and folder listing, crossing into the page beside start-up's other reads, held their
   * answers and the first screen back by as much as the list was long.
   */
  readChats(until?: Promise<void>): Promise<() => void>;
};

export function createRecordActions({ backend, store, get, stops }: ControllerContext): RecordActions {
  const reloadAssistants = async () => store.set({ assistants: await loadAssistants(backend) });
  const reloadKnowledge = async () => store.set({ knowledge: await loadKnowledgeBases(backend) });
  const reloadSkills = async () => {
    const { skills, refused } = await listSkillFolders(backend);
    store.set({ skills, refusedSkills: refused });
  };
  // Every save and delete of the page reaches the list as that one entry's change (watchChatIndex
  // below), so a reload is needed only while the stored index is not known (before the first
  // load, or after a failed write).
  // A save or delete of this page that ends while the list is being read, or before the list
  // read is shown, may be missing from it: each read notes the changes from its start and makes
  // them again on its list (making a change again gives the same list). A read older than the
  // one shown last is not shown.
  const reading = new Set<ChatIndexChange[]>();
  let reads = 0;
  let shownRead = 0;
  const readChats = async (until?: Promise<void>) => {
    const read = ++reads;
    const seen: ChatIndexChange[] = [];
    reading.add(seen);
    let list: ChatSummary[];
    try {
      await until;
      list = await loadChatIndex(backend);
    } catch (err) {
      reading.delete(seen);
      throw err;
    }
    return () => {
      reading.delete(seen);
      if (read < shownRead) return;
      shownRead = read;
      for (const change of seen) list = withIndexChange(list, change);
      store.set({ chats: list, chatsLoaded: true });
    };
  };
  const reloadChats = async () => {
    if (get().chatsLoaded && chatIndexKnown(backend)) return;
    (await readChats())();
  };
  stops.push(
    watchChatIndex(backend, (change) => {
      for (const seen of reading) seen.push(change);
      store.set({ chats: withIndexChange(get().chats, change) });
    }),
  );
  // A record that could not be read was moved aside: the person is told once, by name.
  stops.push(
    watchDamagedRecords(backend, (path, aside) =>
      showToast(messages.records.damaged(path, aside), "error", DAMAGED_MS),
    ),
  );
  const reloadTasks = async () => store.set({ tasks: await loadTasks(backend) });

  return { reloadAssistants, reloadKnowledge, reloadSkills, reloadChats, readChats, reloadTasks };
}
