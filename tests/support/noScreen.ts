// The screen's side of a page's run host, in page-logic tests where there is no screen: what
// would be shown is dropped, and every question a turn asks (an approval, an answer for the
// model, a multi-agent proposal) is refused.
export const noScreen = {
  updateChat: () => undefined,
  reloadChats: async () => undefined,
  notify: () => undefined,
  showInfo: () => undefined,
  setPhase: () => undefined,
  setAgents: () => undefined,
  setCompacting: () => undefined,
  followOn: () => undefined,
  confirm: async () => false,
  approveAlways: () => undefined,
  askUser: async () => "",
  propose: async () => false,
  noteLive: () => undefined,
};
