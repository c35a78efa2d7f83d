// The stored lists the screens show: assistants, knowledge bases, skills, chats and tasks.
import { loadAssistants } from "../../storage/assistants";
import { chatIndexKnown, loadChatIndex, watchChatIndex, withIndexChange } from "../../storage/chats";
import { loadKnowledgeBases } from "../../storage/knowledge";
import { listSkills } from "../../tools/skills";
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
>;

export function createRecordActions({ backend, store, get, stops }: ControllerContext): RecordActions {
  const reloadAssistants = async () => store.set({ assistants: await loadAssistants(backend) });
  const reloadKnowledge = async () => store.set({ knowledge: await loadKnowledgeBases(backend) });
  const reloadSkills = async () => store.set({ skills: await listSkills(backend) });
  // Every save and delete of the page reaches the list as that one entry's change (watchChatIndex
  // below), so a reload is needed only while the stored index is not known (before the first
  // load, or after a failed write).
  let chatsLoaded = false;
  const reloadChats = async () => {
    if (chatsLoaded && chatIndexKnown(backend)) return;
    store.set({ chats: await loadChatIndex(backend) });
    chatsLoaded = true;
  };
  stops.push(watchChatIndex(backend, (change) => store.set({ chats: withIndexChange(get().chats, change) })));
  // A record that could not be read was moved aside: the person is told once, by name.
  stops.push(
    watchDamagedRecords(backend, (path, aside) =>
      showToast(messages.records.damaged(path, aside), "error", DAMAGED_MS),
    ),
  );
  const reloadTasks = async () => store.set({ tasks: await loadTasks(backend) });

  return { reloadAssistants, reloadKnowledge, reloadSkills, reloadChats, reloadTasks };
}
