// The message rows with what their buttons do: read after the first screen of an empty chat
// is drawn (laterMessageList.tsx), with their virtual list and every kind of row.
import { MessageList, type MessageListProps } from "./MessageList";
import { useListActions, type ListActionInputs } from "./useListActions";

export type ChatMessagesProps = Omit<MessageListProps, "actions"> & { listInputs: ListActionInputs };

export function ChatMessages({ listInputs, ...list }: ChatMessagesProps) {
  const actions = useListActions(listInputs);
  return <MessageList {...list} actions={actions} />;
}
