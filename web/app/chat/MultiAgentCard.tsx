// The card of a multi-agent run, built from the run record alone: status, request, the
// coordinator's trace, the proposal, one row per task with its trace and result, the reviewer
// and the actions.
import { useState, type ReactNode } from "react";
import { messages } from "../../texts/index";
import type { AgentTask, MultiAgentRun } from "../../engine/multiAgent";
import { Icon } from "../layout/icons";
import { MarkdownView } from "../markdown";
import { Marked } from "../Marked";
import { runLook } from "./messageDisplay";
import { useFollowBottom, type MultiControls } from "./parts";
import { ElapsedTime, Spinner } from "./workMarks";
import { resultFolds, resultPreview, reviewerBadge, traceHeader } from "./turnBoxes";

const m = messages.multi;

export function MultiAgentCard({ run, controls }: { run: MultiAgentRun; controls: MultiControls }) {
  const [showPrompt, setShowPrompt] = useState(false);
  if (run.status === "single") {
    return (
      <div className="multi-card single muted">
        <Icon name="agent" size={15} /> {run.singleReason === "declined" ? m.single.declined : m.single.notParallel}
      </div>
    );
  }
  const look = runLook(run, controls.running);
  const proposal = run.status === "proposal" && !look.interrupted;
  const body: ReactNode[] = [];
  if (run.status === "analyzing" && !look.interrupted && run.trace) {
    body.push(
      <TraceView key="trace" header={run.activity ?? m.working} steps={run.trace.steps} text={run.trace.text} live />,
    );
  }
  if (run.error)
    body.push(
      <div key="error" className="error-box">
        {run.error}
      </div>,
    );
  if (proposal) body.push(<p key="hint">{m.proposalHint(run.tasks.length)}</p>);
  return (
    <div className={`multi-card tone-${look.tone}`}>
      <div className="multi-head">
        <Icon name="agents" size={16} />
        <strong>{m.title}</strong>
        <span>{look.status}</span>
        {look.active && <Spinner />}
        <ElapsedTime since={run.startedAt} until={look.interrupted ? run.startedAt : run.endedAt} />
      </div>
      <button className={`multi-prompt${showPrompt ? " open" : ""}`} onClick={() => setShowPrompt(!showPrompt)}>
        {m.prompt}: {controls.prompt}
      </button>
      {body}
      <ul className="multi-tasks">
        {run.tasks.map((task) => (
          <TaskRow key={task.id} task={task} proposal={proposal} interrupted={look.interrupted} />
        ))}
      </ul>
      {proposal && run.contracts && (
        <details className="multi-contracts">
          <summary>{m.contracts}</summary>
          <MarkdownView text={run.contracts} compact />
        </details>
      )}
      {run.reviewer && <ReviewerRow reviewer={run.reviewer} interrupted={look.interrupted} />}
      <div className="multi-actions">
        {proposal && controls.accept && (
          <>
            <button className="primary" onClick={controls.accept}>
              {m.accept}
            </button>
            <button onClick={controls.decline}>{m.decline}</button>
          </>
        )}
        {look.active && <button onClick={controls.cancel}>{m.cancelAll}</button>}
      </div>
    </div>
  );
}

function TaskRow({ task, proposal, interrupted }: { task: AgentTask; proposal: boolean; interrupted: boolean }) {
  const live = task.status === "running" && !interrupted;
  const header = traceHeader(task, live);
  return (
    <li className={`multi-task ${task.status}`}>
      <div className="multi-task-head">
        {!proposal && (
          <span className={`badge ${task.status}`}>
            {task.status === "running" && live && <Spinner />} {m.agentStatus[task.status]}
          </span>
        )}
        <strong>{task.title}</strong>
        {task.startedAt !== undefined && (
          <ElapsedTime since={task.startedAt} until={live ? undefined : (task.endedAt ?? task.startedAt)} />
        )}
      </div>
      {proposal && <div className="muted">{task.instructions}</div>}
      <span className="chips">
        {task.area.length ? (
          task.area.map((p) => (
            <code key={p} className="path-chip">
              <Marked text={p} />
            </code>
          ))
        ) : (
          <code className="path-chip">{m.readOnly}</code>
        )}
      </span>
      {header !== null && (
        <TraceView header={header} steps={task.trace?.steps ?? []} text={task.trace?.text ?? ""} live={live} />
      )}
      {task.error && <div className="error-box">{task.error}</div>}
      {task.result && <TaskResult result={task.result} />}
    </li>
  );
}

function TaskResult({ result }: { result: string }) {
  const [open, setOpen] = useState(false);
  const folds = resultFolds(result);
  return (
    <div className="multi-result">
      {open ? <MarkdownView text={result} compact /> : <p className="multi-result-clamped">{resultPreview(result)}</p>}
      {folds && (
        <button className="link" onClick={() => setOpen(!open)}>
          {open ? m.showLess : m.showMore}
        </button>
      )}
    </div>
  );
}

function TraceView({
  header,
  steps,
  text,
  live,
}: {
  header: string;
  steps: readonly string[];
  text: string;
  live: boolean;
}) {
  const [open, setOpen] = useState(false);
  const follow = useFollowBottom(`${steps.length}:${text}`);
  return (
    <div className={`multi-trace${live ? " live" : ""}`}>
      <button className="multi-trace-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="multi-trace-label">{header}</span>
        <span className="fold-mark">{open ? "▾" : "▸"}</span>
      </button>
      {open && (
        <div className="multi-trace-body" ref={follow.ref} onWheel={follow.onWheel} onScroll={follow.onScroll}>
          {steps.length > 0 && (
            <ol className="multi-steps">
              {steps.map((step, i) => (
                <li key={i}>{step}</li>
              ))}
            </ol>
          )}
          {text && <MarkdownView text={text} compact streaming={live} />}
        </div>
      )}
    </div>
  );
}

function ReviewerRow({
  reviewer,
  interrupted,
}: {
  reviewer: NonNullable<MultiAgentRun["reviewer"]>;
  interrupted: boolean;
}) {
  const badge = reviewerBadge(reviewer, interrupted);
  const live = reviewer.status === "running" && !interrupted;
  return (
    <div className={`multi-reviewer ${badge.status}`}>
      <span className={`badge ${badge.status}`}>
        {live && <Spinner />} {badge.text}
      </span>
      <strong title={m.reviewerHint}>{m.reviewer}</strong>
      <ElapsedTime since={reviewer.startedAt} until={live ? undefined : (reviewer.endedAt ?? reviewer.startedAt)} />
      {!interrupted && reviewer.activity && <span className="live-tail">{reviewer.activity}</span>}
    </div>
  );
}
