// The Skills page: install from a folder, and one card per installed skill.
import { useState } from "react";
import { messages } from "../../texts/index";
import type { SkillInfo } from "../../tools/skills";

import { errorMessage } from "../../backend/errors";
import { HoldButton } from "../layout/HoldButton";
import { Icon } from "../layout/icons";
import { MarkdownView } from "../markdown";
import { useApp, useAppController } from "../state";
import { Switch } from "../workspace/Switch";
import { PageHead } from "./PageHead";
import { configWithSkill, installSkillFromFolder, removeSkill } from "./skillActions";
import "./pages.css";

const t = messages.skills;

export function SkillsPage() {
  const app = useApp();
  const backend = useAppController().services.backend;
  const [notice, setNotice] = useState<{ text: string; error: boolean } | null>(null);

  const install = async () => {
    try {
      const line = await installSkillFromFolder(backend);
      if (line === null) return;
      setNotice({ text: line, error: false });
      await app.reloadSkills();
    } catch (err) {
      setNotice({ text: errorMessage(err), error: true });
    }
  };
  const act = async (work: () => Promise<void>) => {
    try {
      await work();
    } catch (err) {
      setNotice({ text: errorMessage(err), error: true });
    }
  };

  return (
    <div className="page manage-page">
      <PageHead
        icon="puzzle"
        title={t.title}
        action={t.install}
        actionIcon="folder"
        onAction={() => void install()}
        intro={t.intro}
      />
      {notice && (
        <p className={notice.error ? "error" : "success"} role="status">
          {notice.text}
        </p>
      )}
      {app.skills.length === 0 && app.refusedSkills.length === 0 && <p className="empty">{t.empty}</p>}
      {app.skills.map((skill) => (
        <SkillCard
          key={skill.folder}
          skill={skill}
          enabled={!(app.config.disabledSkills ?? []).includes(skill.folder)}
          onToggle={(on) => void act(() => app.saveConfig(configWithSkill(app.config, skill.folder, on)))}
          onDelete={() =>
            void act(async () => {
              await removeSkill(backend, app.config, app.saveConfig, skill.folder);
              await app.reloadSkills();
            })
          }
        />
      ))}
      {app.refusedSkills.length > 0 && (
        <section className="refused-skills" aria-label={t.refusedTitle}>
          <h3>{t.refusedTitle}</h3>
          <p className="muted">{t.refusedIntro}</p>
          {app.refusedSkills.map((skill) => (
            <div key={skill.folder} className="card static refused-skill">
              <div className="card-row">
                <strong>{skill.name}</strong>
                <HoldButton
                  title={messages.common.hold(messages.common.delete)}
                  onHold={() =>
                    void act(async () => {
                      await removeSkill(backend, app.config, app.saveConfig, skill.folder);
                      await app.reloadSkills();
                    })
                  }
                >
                  <Icon name="trash" size={14} />
                </HoldButton>
              </div>
              <p className="error">{skill.reason}</p>
            </div>
          ))}
        </section>
      )}
    </div>
  );
}

function SkillCard({
  skill,
  enabled,
  onToggle,
  onDelete,
}: {
  skill: SkillInfo;
  enabled: boolean;
  onToggle: (on: boolean) => void;
  onDelete: () => void;
}) {
  const [open, setOpen] = useState(false);
  const [body, setBody] = useState(false);
  return (
    <div className={open ? "card static open" : "card static"}>
      <div className="card-row">
        <button type="button" className="card-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          <Icon name="chevron" size={14} className="collapse-chevron" />
          <strong>{skill.name}</strong>
        </button>
        <HoldButton title={messages.common.hold(messages.common.delete)} onHold={onDelete}>
          <Icon name="trash" size={14} />
        </HoldButton>
        <Switch
          checked={enabled}
          label={t.toggle(skill.name)}
          title={enabled ? t.disable : t.enable}
          onChange={onToggle}
        />
      </div>
      {open && (
        <div className="card-body">
          <p>{skill.description || "—"}</p>
          <button type="button" className="link" onClick={() => setBody(!body)}>
            {body ? t.hideBody : t.showBody}
          </button>
          {body && <MarkdownView text={skill.body} compact />}
        </div>
      )}
    </div>
  );
}
