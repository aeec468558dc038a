// The floating talk window's view.
export function TalkOrbView() {
  return <div className="h-full w-full" data-testid="talk-orb-view" />;
}
