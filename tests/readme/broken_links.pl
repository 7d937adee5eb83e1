# broken_links.pl ROOT FILE: the relative links of the Markdown file ROOT/FILE that lead nowhere, one
# a line: a link or picture whose file does not exist, or whose anchor (#…) names no heading of the
# Markdown file it leads to. The anchors are those GitHub makes of a heading: lower case, punctuation
# dropped, each space a hyphen, and -1, -2, … after a repeat. Code holds no links: fenced blocks,
# indented blocks after a blank line and code spans are left out.
use strict;
use warnings;
use utf8;
use File::Basename qw(dirname);

binmode STDOUT, ':encoding(UTF-8)';
my ($root, $file) = @ARGV;

sub prose {
    my ($path) = @_;
    open(my $in, '<:encoding(UTF-8)', $path) or return undef;
    my ($out, $fence, $blank, $indented) = ('', 0, 1, 0);
    while (my $line = <$in>) {
        if ($line =~ /^\s*(```|~~~)/) { $fence = !$fence; $out .= "\n"; next; }
        if ($fence) { $out .= "\n"; next; }
        if ($line =~ /^(    |\t)/ && ($blank || $indented)) { $indented = 1; $out .= "\n"; next; }
        $indented = 0;
        $blank = $line =~ /^\s*$/;
        $out .= $line;
    }
    return $out;
}

my %anchors;
sub anchors {
    my ($path) = @_;
    return $anchors{$path} if exists $anchors{$path};
    my (%seen, %set);
    for my $heading ((prose($path) // '') =~ /^#{1,6}[ \t]+(.*?)[ \t]*#*[ \t]*$/mg) {
        my $slug = lc $heading;
        $slug =~ s/[^\p{Word}\- ]//g;
        $slug =~ tr/ /-/;
        my $n = $seen{$slug}++;
        $set{$n ? "$slug-$n" : $slug} = 1;
    }
    return $anchors{$path} = \%set;
}

my $text = prose("$root/$file") // die "cannot read $root/$file\n";
$text =~ s/(`+)(?:(?!\1)(?!\n[ \t]*\n).)+?\1//sg;
while ($text =~ /!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)/g) {
    my $target = $2;
    next if $target =~ /^[A-Za-z][A-Za-z0-9+.-]*:/;
    my ($path, $anchor) = $target =~ /^([^#]*)(?:#(.*))?$/s;
    my $to = $path eq '' ? "$root/$file" : dirname("$root/$file") . "/$path";
    if ($path ne '' && !-e $to) { print "$target (no file $path)\n"; next; }
    next unless defined $anchor;
    if ($to !~ /\.md$/) { print "$target (an anchor into a file that is not Markdown)\n"; next; }
    print "$target (no heading #$anchor)\n" unless anchors($to)->{$anchor};
}
