// The head of a management page: its title, the button that adds to its list, and the intro.
import { Icon, PageTitle, type IconName } from "../layout/icons";

export function PageHead({
  icon,
  title,
  action,
  actionIcon = "plus",
  onAction,
  intro,
}: {
  icon: IconName;
  title: string;
  action: string;
  actionIcon?: IconName;
  onAction: () => void;
  intro: string;
}) {
  return (
    <>
      <div className="page-head">
        <PageTitle icon={icon} title={title} />
        <button type="button" className="primary" onClick={onAction}>
          <Icon name={actionIcon} size={16} /> {action}
        </button>
      </div>
      <p className="intro">{intro}</p>
    </>
  );
}
